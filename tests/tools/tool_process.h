// Test helper: runs the built mbm-host as a child process, as a user would, its output in temporary
// files or on a pseudo-terminal. Used by one test thread at a time; every wait is bounded.
#pragma once

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/scratch_dir.h"

namespace tooltest {

using mbm_test::read_file;

// Runs the tool in a child; `redirect` sets up its standard streams before the exec.
template <typename Redirect>
pid_t spawn_tool(const std::vector<std::string>& args, Redirect redirect) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    redirect();
    std::vector<char*> argv;
    static char tool[] = MBM_HOST_PATH;
    argv.push_back(tool);
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(tool, argv.data());
    _exit(127);
}

// What both runners share: the child, its exit status and the bounded waits. The child is
// killed if still running when the runner goes.
class ChildTool {
  public:
    virtual ~ChildTool() { stop_child(); }
    ChildTool(const ChildTool&) = delete;
    ChildTool& operator=(const ChildTool&) = delete;

    // Everything the tool has written to its standard output so far.
    virtual std::string out() = 0;

    // Waits until stdout contains text; false after timeoutMs or when the tool ended first.
    bool wait_for_output(const std::string& text, int timeoutMs) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            if (out().find(text) != std::string::npos) return true;
            if (poll_exit()) return out().find(text) != std::string::npos;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    void signal(int number) const {
        if (pid_ > 0 && !exited_) kill(pid_, number);
    }

    // The exit status, or -1 when the tool was still running after timeoutMs (it is then killed
    // when the runner goes) or died from a signal.
    int wait(int timeoutMs) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!poll_exit() && std::chrono::steady_clock::now() < deadline) {
            collect();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        collect();
        return exited_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }

  protected:
    ChildTool() = default;
    // Takes in what the tool wrote, for output that would otherwise block the tool.
    virtual void collect() {}
    // For the derived destructors, which must end the child before they free what it writes to.
    void stop_child() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            exited_ = true;
        }
    }
    pid_t pid_ = -1;

  private:
    bool poll_exit() {
        if (exited_ || pid_ <= 0) return true;
        if (waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
        return exited_;
    }

    bool exited_ = false;
    int status_ = 0;
};

// One run of the tool with its output in temporary files.
class ToolProcess : public ChildTool {
  public:
    explicit ToolProcess(const std::vector<std::string>& args) {
        char outPattern[] = "/tmp/mbm-tool-out-XXXXXX";
        char errPattern[] = "/tmp/mbm-tool-err-XXXXXX";
        const int out = mkstemp(outPattern);
        const int err = mkstemp(errPattern);
        outPath_ = outPattern;
        errPath_ = errPattern;
        pid_ = spawn_tool(args, [&] {
            dup2(out, STDOUT_FILENO);
            dup2(err, STDERR_FILENO);
        });
        close(out);
        close(err);
    }
    ~ToolProcess() override {
        stop_child();
        unlink(outPath_.c_str());
        unlink(errPath_.c_str());
    }

    std::string out() override { return read_file(outPath_); }
    std::string err() const { return read_file(errPath_); }

  private:
    std::string outPath_;
    std::string errPath_;
};

// One run of the tool with its standard output on a pseudo-terminal (40 rows and 120 columns
// unless told), as in an interactive shell; what it writes is collected while waiting.
class TerminalProcess : public ChildTool {
  public:
    explicit TerminalProcess(const std::vector<std::string>& args, unsigned short rows = 40,
                             unsigned short cols = 120) {
        winsize size{};
        size.ws_row = rows;
        size.ws_col = cols;
        int slave = -1;
        if (openpty(&master_, &slave, nullptr, nullptr, &size) != 0) return;
        pid_ = spawn_tool(args, [&] {
            setsid();
            dup2(slave, STDOUT_FILENO);
            close(master_);
            close(slave);
        });
        close(slave);
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    }
    ~TerminalProcess() override {
        stop_child();
        if (master_ >= 0) close(master_);
    }

    std::string out() override {
        collect();
        return out_;
    }

  private:
    void collect() override {
        char buffer[4096];
        for (int i = 0; i < 1000 && master_ >= 0; ++i) {
            const ssize_t n = read(master_, buffer, sizeof buffer);
            if (n <= 0) return;
            out_.append(buffer, static_cast<std::size_t>(n));
        }
    }

    int master_ = -1;
    std::string out_;
};

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// Runs the tool to its end (killed after timeoutMs, status -1).
inline Outcome run_tool(const std::vector<std::string>& args, int timeoutMs = 30000) {
    ToolProcess process(args);
    const int status = process.wait(timeoutMs);
    return {status, process.out(), process.err()};
}

// A `simulate` child on a free port; port() is what it printed.
class Simulator {
  public:
    explicit Simulator(const std::string& valuesFile)
        : process_({"simulate", "--port", "0", "--values", valuesFile}) {
        if (!process_.wait_for_output("\n", 10000)) return;
        const std::string first = process_.out();
        const std::size_t colon = first.rfind(':', first.find('\n'));
        if (first.rfind("listening on ", 0) == 0 && colon != std::string::npos) {
            port_ = std::atoi(first.c_str() + colon + 1);
        }
    }
    int port() const { return port_; }
    ToolProcess& process() { return process_; }

  private:
    ToolProcess process_;
    int port_ = 0;
};

}  // namespace tooltest
