// Reads the configuration into memory without ever blocking on what the path names, then parses
// it. Startup thread only; nothing here outlives the call but the caller's document.
#include "config/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "logging/file_kind.h"
#include "logging/logger.h"
#include "logging/unique_fd.h"

namespace {

constexpr std::size_t kReadStep = 64 * 1024;  // growth while a file is longer than it was at stat

struct Reason {
    char text[160] = "";
};

// A file that grows while it is read is read only up to one byte past the limit.
bool read_all(int fd, std::string& contents, std::size_t expected, Reason& why) {
    contents.resize(std::min(expected, MAX_CONFIG_FILE_BYTES + 1));
    std::size_t used = 0;
    for (;;) {
        if (used == contents.size()) {
            if (used > MAX_CONFIG_FILE_BYTES) {
                std::snprintf(why.text, sizeof why.text,
                              "it grew past the limit of %zu bytes while it was read",
                              MAX_CONFIG_FILE_BYTES);
                return false;
            }
            contents.resize(std::min(used + kReadStep, MAX_CONFIG_FILE_BYTES + 1));
        }
        const ssize_t n = ::read(fd, &contents[used], contents.size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            std::snprintf(why.text, sizeof why.text, "cannot read it (%s)", std::strerror(errno));
            return false;
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    contents.resize(used);
    return true;
}

// O_NONBLOCK: opening a FIFO must not wait for a writer; fstat then refuses it.
bool read_regular_file(const char* path, std::string& contents, Reason& why) {
    const Logger::UniqueFd fd(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        std::snprintf(why.text, sizeof why.text, "cannot open it (%s)", std::strerror(errno));
        return false;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        std::snprintf(why.text, sizeof why.text, "cannot examine it (%s)", std::strerror(errno));
        return false;
    }
    if (const char* kind = Logger::non_regular_kind(st.st_mode)) {
        std::snprintf(why.text, sizeof why.text, "it is %s, not a regular file", kind);
        return false;
    }
    if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > MAX_CONFIG_FILE_BYTES) {
        std::snprintf(why.text, sizeof why.text, "it is %lld bytes, more than the limit of %zu",
                      static_cast<long long>(st.st_size), MAX_CONFIG_FILE_BYTES);
        return false;
    }
    return read_all(fd.get(), contents, static_cast<std::size_t>(st.st_size), why);
}

void describe_parse_error(const tinyxml2::XMLDocument& document, Reason& why) {
    if (document.ErrorLineNum() > 0) {
        std::snprintf(why.text, sizeof why.text, "%s at line %d", document.ErrorName(),
                      document.ErrorLineNum());
    } else {
        std::snprintf(why.text, sizeof why.text, "%s", document.ErrorName());
    }
}

bool parse(const char* path, tinyxml2::XMLDocument& document, Reason& why) {
    if (path == nullptr) {
        std::snprintf(why.text, sizeof why.text, "no path was given");
        return false;
    }
    std::string contents;
    if (!read_regular_file(path, contents, why)) return false;
    if (document.Parse(contents.data(), contents.size()) == tinyxml2::XML_SUCCESS) return true;
    describe_parse_error(document, why);
    return false;
}

}  // namespace

bool load_config_document(const char* path, tinyxml2::XMLDocument& document) {
    Reason why;
    if (parse(path, document, why)) return true;
    Logger::log(Logger::ERROR, "Failed to load file: %s\n", path != nullptr ? path : "(null)");
    Logger::log(Logger::ERROR, "Configuration file not loaded: %s\n", why.text);
    return false;
}
