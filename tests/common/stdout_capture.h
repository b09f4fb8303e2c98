// Test helper: redirects the process's standard output (fd 1) into a temporary file for its
// lifetime and hands back what was written. Single-threaded use by the test body.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

class StdoutCapture {
  public:
    StdoutCapture() {
        char pattern[] = "/tmp/mbm-stdout-XXXXXX";
        fd_ = mkstemp(pattern);
        path_ = pattern;
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        dup2(fd_, STDOUT_FILENO);
    }
    ~StdoutCapture() {
        restore();
        close(fd_);
        unlink(path_.c_str());
    }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // Everything written so far, while capturing goes on (so a test can watch another thread).
    std::string so_far() const {
        std::fflush(stdout);
        std::ifstream in(path_);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }

    // Stops capturing (idempotent) and returns everything written.
    std::string text() {
        restore();
        return so_far();
    }

  private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        saved_ = -1;
    }
    int fd_ = -1;
    int saved_ = -1;
    std::string path_;
};
