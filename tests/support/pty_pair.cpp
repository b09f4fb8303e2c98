// Test support: the socat pty pair: the child started with both links, waited for, then ended.
// Used from the thread that owns the pair.
#include "pty_pair.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "child_process.h"
#include "wait.h"

namespace mbm_test {

namespace {

bool exists(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

}  // namespace

PtyPair::PtyPair() {
    a_ = unique_tmp_path("pty") + "-a";
    b_ = unique_tmp_path("pty") + "-b";
    const std::string left = "pty,raw,echo=0,link=" + a_;
    const std::string right = "pty,raw,echo=0,link=" + b_;
    pid_ = fork();
    if (pid_ == 0) {
        quiet_stderr();
        execlp("socat", "socat", left.c_str(), right.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid_ < 0) return;
    ok_ = wait_until([this] { return exists(a_) && exists(b_); }, std::chrono::milliseconds(5000));
}

PtyPair::~PtyPair() {
    end_child(pid_);
    // A socat that had to be killed leaves its links behind.
    unlink(a_.c_str());
    unlink(b_.c_str());
}

}  // namespace mbm_test
