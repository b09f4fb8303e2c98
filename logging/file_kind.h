// Names what a path is when it is not a regular file, for the messages that refuse a
// configuration or a log file of that kind. Pure functions, any thread.
#pragma once

#include <sys/types.h>

namespace Logger {

// "a FIFO", "a directory", "a character device", "a block device", "a socket", "a symbolic
// link" or "an unusual kind of file" for any other; null for a regular file.
const char* non_regular_kind(mode_t mode);

}  // namespace Logger
