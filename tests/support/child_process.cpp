// Test support: unique paths, a quiet standard error and the bounded end of a child process.
// The sequence of paths is atomic; the rest runs on the thread that owns the child.
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

namespace mbm_test {

std::string unique_tmp_path(const char* stem) {
    static std::atomic<int> sequence{0};
    return "/tmp/mbm-" + std::string(stem) + "-" + std::to_string(getpid()) + "-" +
           std::to_string(sequence++);
}

void quiet_stderr() {
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, STDERR_FILENO);
        close(null);
    }
}

void end_child(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

}  // namespace mbm_test
