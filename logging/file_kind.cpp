// The kinds of file the driver refuses to read its configuration from or write its log to.
// Pure functions, any thread.
#include "logging/file_kind.h"

#include <sys/stat.h>

namespace Logger {

const char* non_regular_kind(mode_t mode) {
    if (S_ISREG(mode)) return nullptr;
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISLNK(mode)) return "a symbolic link";
    return "an unusual kind of file";
}

}  // namespace Logger
