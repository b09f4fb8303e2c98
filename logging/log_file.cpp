// The log file's descriptor and its recovery: non-blocking open, regular files only, rotation by
// rename followed, failures retried once a second. Every member under mutex_ (see log_file.h).
#include "logging/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "logging/file_kind.h"
#include "logging/logger.h"

namespace Logger {
namespace {

constexpr auto kRecoveryPeriod = std::chrono::seconds(1);
constexpr mode_t kCreateMode = 0666;  // the process's umask applies, as to any file it creates
constexpr std::size_t kReasonSize = 128;

struct Reason {
    char text[kReasonSize] = "";
};

void describe_error(Reason& why, int error) {
    std::snprintf(why.text, sizeof why.text, "%s", std::strerror(error));
}

void describe_kind(Reason& why, const char* kind) {
    std::snprintf(why.text, sizeof why.text, "it is %s, not a regular file", kind);
}

// Opens path for appending without ever blocking: a FIFO without a reader fails at once (ENXIO)
// instead of waiting for one, and any file that is not a regular one is closed again.
UniqueFd open_for_append(const char* path, struct stat& opened, Reason& why) {
    UniqueFd fd(::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, kCreateMode));
    if (!fd.valid()) {
        const int error = errno;
        struct stat probe {};
        const char* kind = (error == ENXIO || error == EISDIR) && ::stat(path, &probe) == 0
                               ? non_regular_kind(probe.st_mode)
                               : nullptr;
        kind != nullptr ? describe_kind(why, kind) : describe_error(why, error);
        return UniqueFd();
    }
    if (::fstat(fd.get(), &opened) != 0) {
        describe_error(why, errno);
        return UniqueFd();
    }
    if (const char* kind = non_regular_kind(opened.st_mode)) {
        describe_kind(why, kind);
        return UniqueFd();
    }
    return fd;
}

// Writes all of line and "\n" in one append; errno is kept on failure.
bool write_line(int fd, const std::string& line) {
    char newline = '\n';
    iovec pieces[2] = {{const_cast<char*>(line.data()), line.size()}, {&newline, 1}};
    std::size_t left = line.size() + 1;
    int first = 0;
    while (left > 0) {
        const ssize_t written = ::writev(fd, pieces + first, 2 - first);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            if (written == 0) errno = EIO;
            return false;
        }
        left -= static_cast<std::size_t>(written);
        for (std::size_t n = static_cast<std::size_t>(written); n > 0 && first < 2;) {
            const std::size_t step = std::min(n, pieces[first].iov_len);
            pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + step;
            pieces[first].iov_len -= step;
            n -= step;
            if (pieces[first].iov_len == 0) ++first;
        }
    }
    return true;
}

}  // namespace

void LogFile::enable(const std::string& path) {
    std::lock_guard<std::mutex> guard(mutex_);
    path_ = path;
    failing_ = false;
    wanted_.store(true);
    open_now();
    nextCheck_ = std::chrono::steady_clock::now() + kRecoveryPeriod;
}

void LogFile::disable() {
    std::lock_guard<std::mutex> guard(mutex_);
    wanted_.store(false);
    fd_.reset();
    failing_ = false;
}

void LogFile::append(const std::string& line) {
    if (!wanted_.load(std::memory_order_relaxed)) return;
    std::lock_guard<std::mutex> guard(mutex_);
    if (!wanted_.load(std::memory_order_relaxed)) return;
    const auto now = std::chrono::steady_clock::now();
    if (now >= nextCheck_) check(now);
    if (!fd_.valid()) return;
    if (write_line(fd_.get(), line)) return;
    Reason why;
    describe_error(why, errno);
    fd_.reset();
    fail(why.text);
    nextCheck_ = now + kRecoveryPeriod;
}

// Opens path_ into fd_; on failure fd_ stays closed and the failure is reported once.
void LogFile::open_now() {
    struct stat opened {};
    Reason why;
    UniqueFd fd = open_for_append(path_.c_str(), opened, why);
    if (!fd.valid()) {
        fd_.reset();
        fail(why.text);
        return;
    }
    fd_ = std::move(fd);
    device_ = opened.st_dev;
    inode_ = opened.st_ino;
    if (failing_) Logger::log(Logger::INFO, "Log file %s is written again\n", path_.c_str());
    failing_ = false;
}

void LogFile::fail(const char* why) {
    if (failing_) return;
    failing_ = true;
    Logger::log(Logger::ERROR,
                "Log file %s cannot be written (%s); logging to the console only until it can\n",
                path_.c_str(), why);
}

// A closed file is retried; an open one is reopened once its path names another file or none
// (renamed away by a rotation), so later lines go to the new file.
void LogFile::check(std::chrono::steady_clock::time_point now) {
    nextCheck_ = now + kRecoveryPeriod;
    if (fd_.valid()) {
        struct stat current {};
        if (::stat(path_.c_str(), &current) == 0 && current.st_dev == device_ &&
            current.st_ino == inode_) {
            return;
        }
    }
    open_now();
}

}  // namespace Logger
