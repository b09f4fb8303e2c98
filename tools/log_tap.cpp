// The standard-output relay of LogTap: a pipe in place of descriptor 1, a thread copying it to
// the real output and keeping the wanted lines. Main thread sets up and ends; relay thread reads.
#include "log_tap.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

namespace host {
namespace {

constexpr std::size_t kKeptLines = 16;
constexpr std::size_t kLongestLine = 4096;  // longer lines are kept cut

bool write_all(int fd, const char* bytes, std::size_t length) {
    while (length > 0) {
        const ssize_t written = write(fd, bytes, length);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes += written;
        length -= static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

LogTap::LogTap(std::string needle) : needle_(std::move(needle)) {
    int ends[2];
    std::fflush(stdout);
    if (pipe(ends) != 0) return;
    original_ = dup(STDOUT_FILENO);
    if (original_ < 0 || dup2(ends[1], STDOUT_FILENO) < 0) {
        close(ends[0]);
        close(ends[1]);
        if (original_ >= 0) close(original_);
        original_ = -1;
        return;
    }
    close(ends[1]);  // descriptor 1 is the only writing end left
    readEnd_ = ends[0];
    relay_ = std::thread([this] { relay(); });
}

LogTap::~LogTap() {
    if (original_ < 0) return;
    std::fflush(stdout);
    dup2(original_, STDOUT_FILENO);  // closes the pipe's writing end: the relay sees its end
    relay_.join();
    close(readEnd_);
    close(original_);
}

void LogTap::relay() {
    char buffer[4096];
    std::string line;
    for (;;) {
        const ssize_t got = read(readEnd_, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;
        write_all(original_, buffer, static_cast<std::size_t>(got));
        for (ssize_t i = 0; i < got; ++i) {
            if (buffer[i] != '\n') {
                if (line.size() < kLongestLine) line += buffer[i];
                continue;
            }
            if (line.find(needle_) != std::string::npos) {
                std::lock_guard<std::mutex> lock(mutex_);
                if (lines_.size() == kKeptLines) lines_.pop_front();
                lines_.push_back(line);
                added_.notify_all();
            }
            line.clear();
        }
    }
}

std::string LogTap::wait_for_line(const std::string& text, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::string found;
    added_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        for (const std::string& l : lines_) {
            if (l.find(text) != std::string::npos) {
                found = l;
                return true;
            }
        }
        return false;
    });
    return found;
}

}  // namespace host
