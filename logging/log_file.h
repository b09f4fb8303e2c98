// The log file: a descriptor opened without blocking and only on a regular file, reopened when
// its path comes to name another file (rotation), retried at most once a second after a failure.
// Its mutex guards it all: the startup thread switches it on and off, the logging thread writes.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

#include "logging/unique_fd.h"

namespace Logger {

class LogFile {
  public:
    // Switches file output on for path and opens it now (created when missing, appended to).
    // When it cannot be written, logs one ERROR saying why; append() then retries.
    void enable(const std::string& path);
    // Switches file output off and closes the file.
    void disable();
    // Appends line and "\n" while file output is on. Once a second at most it follows a rotation
    // of the path, or retries a file that could not be opened or written (one ERROR per failure,
    // one INFO when writing resumes). Logging thread only.
    void append(const std::string& line);

  private:
    void open_now();
    void fail(const char* why);
    void check(std::chrono::steady_clock::time_point now);

    std::atomic<bool> wanted_{false};  // written under mutex_, read first without it
    std::mutex mutex_;                 // guards every member below
    std::string path_;
    UniqueFd fd_;
    dev_t device_ = 0;  // identity of the open file, to see that the path names another one
    ino_t inode_ = 0;
    bool failing_ = false;  // the failure is reported; nothing more until the file works again
    std::chrono::steady_clock::time_point nextCheck_{};
};

}  // namespace Logger
