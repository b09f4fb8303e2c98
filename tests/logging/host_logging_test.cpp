// The log as a host meets it through the built plug-in: a log file that is no regular file, a
// slow console at DEBUG, a console whose reader went away (in a child process), the threshold of
// host calls right after start(), and configuration text with control characters.
// Test thread plus the host threads a test starts and joins; one slave on loopback per test.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "common/stdout_capture.h"
#include "logging/console_pipes.h"
#include "logging/host_run.h"
#include "test_slave.h"

namespace {

using namespace hostrun;
using mbm_test::TestSlave;

// Host threads that read tag 0 without pause until stopped (or for at most a minute).
class HostReaders {
  public:
    HostReaders(IDDriver* driver, int threads) {
        for (int i = 0; i < threads; ++i) {
            threads_.emplace_back([this, driver] {
                const auto deadline = std::chrono::steady_clock::now() + 60s;
                while (!stop_.load() && std::chrono::steady_clock::now() < deadline) {
                    ExternTagData data{};
                    driver->readTag(0, &data);
                }
            });
        }
    }
    ~HostReaders() { stop(); }
    HostReaders(const HostReaders&) = delete;
    HostReaders& operator=(const HostReaders&) = delete;
    void stop() {
        stop_.store(true);
        for (std::thread& t : threads_) {
            if (t.joinable()) t.join();
        }
    }

  private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

class HostLogging : public HostRun {};

struct LogPathCase {
    const char* what;
    int (*make)(const char* path);
    const char* why;
};

// With modbus_master.log a FIFO nobody reads or a directory, the run logs to the console, says
// why once, polls its tags and stops promptly.
TEST_F(HostLogging, ALogFileThatIsNoRegularFileLeavesTheRunOnTheConsole) {
    const LogPathCase cases[] = {
        {"FIFO without a reader", [](const char* p) { return mkfifo(p, 0600); },
         "it is a FIFO, not a regular file"},
        {"directory", [](const char* p) { return mkdir(p, 0700); },
         "it is a directory, not a regular file"},
    };
    auto slave = TestSlave::tcp();
    ASSERT_TRUE(slave);
    slave->set_register(0, 321);
    for (const LogPathCase& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.make(log_path().c_str()), 0);
        RunOptions options;
        options.fileLogging = 1;
        options.port = slave->port();
        const std::string config = write_config(options);
        StdoutCapture out;
        driver_->start(config);
        const bool polled = wait_until([&] { return read().value == 321; }, 10000ms);
        // A startup thread stuck opening the FIFO would hold stop() for ever: after 10 s a
        // reader comes and goes, which lets the open finish (and the write then fail).
        std::atomic<bool> stopped{false};
        std::thread watchdog([&] {
            for (int i = 0; i < 1000 && !stopped.load(); ++i) usleep(10 * 1000);
            if (stopped.load()) return;
            const int fd = open(log_path().c_str(), O_RDONLY | O_NONBLOCK);
            usleep(100 * 1000);
            if (fd >= 0) close(fd);
        });
        const auto took = timed_stop();
        stopped.store(true);
        watchdog.join();
        const std::string text = out.text();
        EXPECT_TRUE(polled);
        EXPECT_LT(took, 5s);
        EXPECT_EQ(
            count_of(text, "] Log file modbus_master.log cannot be written (" + std::string(c.why) +
                               "); logging to the console only until it can\n"),
            1)
            << text;
        EXPECT_NE(text.find("]  File Logging   = 1 \r\n"), std::string::npos);
        unlink(log_path().c_str());
        rmdir(log_path().c_str());
    }
}

// LogLevel 2, host threads reading without pause, a console that drains slowly: the queue stays
// full, and stop() still returns once the logger has written what was queued when it began.
TEST_F(HostLogging, StopIsPromptWhileHostThreadsLogIntoASlowConsole) {
    auto slave = TestSlave::tcp();
    ASSERT_TRUE(slave);
    RunOptions options;
    options.logLevel = 2;
    options.port = slave->port();
    const std::string config = write_config(options);
    std::chrono::steady_clock::duration took{};
    {
        SlowConsole console(4096, std::chrono::microseconds(4000));  // about 1 MB/s
        driver_->start(config);
        HostReaders readers(driver_, 4);
        std::this_thread::sleep_for(1500ms);
        took = timed_stop();
        readers.stop();
    }
    // A full queue is some 1.2 MB of lines: about a second at this console's pace, plus the
    // run's own stopping; the host threads alone would hold an unbounded drain for a minute.
    EXPECT_LT(took, 15s);
}

// The reader of the host's standard output goes away. A child process plays the host: its own
// writes are its business, so it points fd 1 at /dev/null before its stop() (which writes the
// stop line); every write of the driver's threads before that meets the closed pipe. The child
// must end with its own exit status, its SIGPIPE disposition untouched, and the log file must
// have gone on.
TEST_F(HostLogging, AConsoleWithoutReaderNeverEndsTheHostProcess) {
    RunOptions options;
    options.logLevel = 2;
    options.fileLogging = 1;
    const std::string config = write_config(options);
    std::fflush(stdout);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int ends[2];
        if (pipe(ends) != 0) _exit(2);
        close(ends[0]);
        dup2(ends[1], STDOUT_FILENO);
        close(ends[1]);
        Plugin plugin;
        IDDriver* driver = plugin.create();
        driver->start(config);
        for (int i = 0; i < 200; ++i) {
            ExternTagData data{};
            driver->readTag(0, &data);
            usleep(5000);
        }
        const int devNull = open("/dev/null", O_WRONLY);
        dup2(devNull, STDOUT_FILENO);
        driver->stop();
        plugin.destroy(driver);
        struct sigaction now {};
        sigaction(SIGPIPE, nullptr, &now);
        std::exit(now.sa_handler == SIG_DFL ? 42 : 43);
    }
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 3000 && !ended; ++i) {
        ended = waitpid(child, &status, WNOHANG) == child;
        if (!ended) usleep(10000);
    }
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    ASSERT_TRUE(ended) << "the child did not end within 30 s";
    EXPECT_TRUE(WIFEXITED(status))
        << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 42);
    const std::string file = read_file(log_path());
    EXPECT_NE(file.find("] modbus master proccess task start \r\n"), std::string::npos) << file;
    EXPECT_GT(count_of(file, "] [DEBUG] [TID:"), 100);
}

// A LogLevel 1 run shows no DEBUG line, neither of host reads made right after start() nor of
// reads made between runs while the threshold was still the last run's DEBUG.
TEST_F(HostLogging, ALogLevelOneRunPrintsNoDebugLineOfHostCalls) {
    auto slave = TestSlave::tcp();
    ASSERT_TRUE(slave);
    RunOptions options;
    options.logLevel = 2;
    options.port = slave->port();
    const std::string debugRun = write_config(options, "debug.xml");
    options.logLevel = 1;
    const std::string infoRun = write_config(options, "info.xml");
    StdoutCapture out;
    driver_->start(debugRun);
    wait_until([&] { return read().timestamp != 0; }, 5000ms);
    driver_->stop();
    for (int i = 0; i < 100; ++i) read();  // queued at DEBUG while no run prints them
    for (int round = 0; round < 3; ++round) {
        driver_->start(infoRun);
        {
            HostReaders readers(driver_, 2);
            std::this_thread::sleep_for(300ms);
        }
        driver_->stop();
    }
    const std::string text = out.text();
    const std::size_t second = text.find("ModbusMaster  Driver started" + infoRun);
    ASSERT_NE(second, std::string::npos);
    EXPECT_NE(text.find("[DEBUG]"), std::string::npos) << "the first run logs at DEBUG";
    EXPECT_EQ(text.find("[DEBUG]", second), std::string::npos) << text.substr(second, 2000);
}

// Names from the configuration carry line breaks and escape sequences: every line shows them as
// \xNN, on the console and in the file, and no forged line appears.
TEST_F(HostLogging, ControlCharactersOfTheConfigurationCannotForgeLines) {
    auto slave = TestSlave::tcp();
    ASSERT_TRUE(slave);
    RunOptions options;
    options.logLevel = 2;
    options.fileLogging = 1;
    options.port = slave->port();
    options.tagName =
        "evil&#10;[2025-01-01 00:00:00] [ModbusMasterDriver] [ERROR] [TID:1] forged"
        "&#13;&#27;[2J&#127;";
    const std::string config = write_config(options);
    StdoutCapture out;
    driver_->start(config);
    wait_until([&] { return read().timestamp != 0; }, 5000ms);
    driver_->stop();
    const std::string escaped =
        "evil\\x0A[2025-01-01 00:00:00] [ModbusMasterDriver] [ERROR] [TID:1] forged\\x0D\\x1B[2J"
        "\\x7F";
    for (const std::string& text : {out.text(), read_file(log_path())}) {
        EXPECT_EQ(text.find("\n[2025-01-01 00:00:00]"), std::string::npos);
        EXPECT_EQ(text.find('\x1b'), std::string::npos);
        EXPECT_EQ(text.find('\r' + std::string("\x1b")), std::string::npos);
        EXPECT_NE(text.find("  Name       : " + escaped + "\n"), std::string::npos) << text;
        EXPECT_NE(text.find("Tag[0] Name: " + escaped + ", Tag Value"), std::string::npos);
    }
}

}  // namespace
