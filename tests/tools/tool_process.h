// Test helper: runs the built mbm-host as a child process, as a user would, with its output in
// temporary files. Used by one test thread at a time; every wait is bounded.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tooltest {

inline std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// A folder for one test's files, removed with its content when it goes.
class TempDir {
  public:
    TempDir() {
        char pattern[] = "/tmp/mbm-tooltest-XXXXXX";
        path_ = mkdtemp(pattern) != nullptr ? pattern : "/tmp";
    }
    ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string write(const std::string& name, const std::string& text) const {
        const std::string file = path_ + "/" + name;
        std::ofstream(file) << text;
        return file;
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// One run of the tool; killed if still running when it goes.
class ToolProcess {
  public:
    explicit ToolProcess(const std::vector<std::string>& args) {
        char outPattern[] = "/tmp/mbm-tool-out-XXXXXX";
        char errPattern[] = "/tmp/mbm-tool-err-XXXXXX";
        const int out = mkstemp(outPattern);
        const int err = mkstemp(errPattern);
        outPath_ = outPattern;
        errPath_ = errPattern;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out, STDOUT_FILENO);
            dup2(err, STDERR_FILENO);
            std::vector<char*> argv;
            static char tool[] = MBM_HOST_PATH;
            argv.push_back(tool);
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(tool, argv.data());
            _exit(127);
        }
        close(out);
        close(err);
    }
    ~ToolProcess() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        unlink(outPath_.c_str());
        unlink(errPath_.c_str());
    }
    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;

    std::string out() const { return read_file(outPath_); }
    std::string err() const { return read_file(errPath_); }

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

    // The exit status, or -1 when the tool was still running after timeoutMs (it is then killed)
    // or died from a signal.
    int wait(int timeoutMs) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!poll_exit()) {
            if (std::chrono::steady_clock::now() >= deadline) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }

  private:
    bool poll_exit() {
        if (exited_) return true;
        if (waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
        return exited_;
    }

    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = 0;
    std::string outPath_;
    std::string errPath_;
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
