// The log file as a run meets it: paths that are no regular file, a file that cannot be opened or
// written and later can, a rename rotation. Single test thread plus the logger's own thread; the
// lines are read from the history and the files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "logging/logger.h"
#include "support/scratch_dir.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;

using mbm_test::read_file;
using mbm_test::wait_until;

bool history_has(const std::string& piece) {
    for (const std::string& line : Logger::history()) {
        if (line.find(piece) != std::string::npos) return true;
    }
    return false;
}

// A scratch folder, the log path in it and a running logger.
class LogFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = scratch_.file("modbus_master.log");
        Logger::init();
        Logger::shutdown();
        Logger::clearHistory();
        Logger::setLevel(Logger::DEBUG);
        Logger::init();
    }
    void TearDown() override {
        Logger::shutdown();
        Logger::disableFileLogging();
    }

    // The ERROR line that refuses the log file, without its time and thread.
    std::string cannot_write(const std::string& why) const {
        return "] Log file " + path_ + " cannot be written (" + why +
               "); logging to the console only until it can\n";
    }

    mbm_test::ScratchDir scratch_{"mbm-logfile"};
    const std::string dir_ = scratch_.path();
    std::string path_;
};

struct Refused {
    const char* what;
    std::function<void(const std::string& path)> make;
    const char* why;
};

// None of these may hold the run: the open never waits (a FIFO without a reader would wait for
// one forever), the file is refused with its reason, and console output goes on.
TEST_F(LogFileTest, PathsThatAreNoRegularFileAreRefusedAtOnce) {
    int fifoReader = -1;
    const Refused cases[] = {
        {"FIFO without a reader", [](const std::string& p) { mkfifo(p.c_str(), 0600); },
         "it is a FIFO, not a regular file"},
        {"FIFO with a reader",
         [&fifoReader](const std::string& p) {
             mkfifo(p.c_str(), 0600);
             fifoReader = open(p.c_str(), O_RDONLY | O_NONBLOCK);
         },
         "it is a FIFO, not a regular file"},
        {"directory", [](const std::string& p) { mkdir(p.c_str(), 0700); },
         "it is a directory, not a regular file"},
        {"character device", [](const std::string& p) { symlink("/dev/null", p.c_str()); },
         "it is a character device, not a regular file"},
        {"missing folder", [](const std::string&) {}, "No such file or directory"},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path =
            std::string(c.what) == "missing folder" ? dir_ + "/none/x.log" : path_;
        c.make(path);
        const auto start = std::chrono::steady_clock::now();
        Logger::enableFileLogging(path);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
        Logger::log(Logger::INFO, "console only: %s", c.what);
        Logger::shutdown();
        Logger::disableFileLogging();
        EXPECT_TRUE(history_has("] Log file " + path + " cannot be written (" + c.why +
                                "); logging to the console only until it can\n"));
        EXPECT_TRUE(history_has(std::string("console only: ") + c.what));
        if (fifoReader >= 0) {
            char byte;
            EXPECT_LE(read(fifoReader, &byte, 1), 0) << "a line went into the FIFO";
            close(fifoReader);
            fifoReader = -1;
        }
        unlink(path.c_str());
        rmdir(path.c_str());
        Logger::clearHistory();
        Logger::init();
    }
}

// A directory in the way, then gone: the file is retried and file logging resumes by itself.
TEST_F(LogFileTest, AFileThatCannotBeOpenedIsRetriedUntilItCan) {
    ASSERT_EQ(mkdir(path_.c_str(), 0700), 0);
    Logger::enableFileLogging(path_);
    Logger::log(Logger::INFO, "while refused");
    ASSERT_TRUE(wait_until([] { return history_has("while refused"); }, 5000ms));
    ASSERT_EQ(rmdir(path_.c_str()), 0);
    int n = 0;
    EXPECT_TRUE(wait_until(
        [&] {
            Logger::log(Logger::INFO, "after the folder went %d", n++);
            return read_file(path_).find("after the folder went") != std::string::npos;
        },
        5000ms));
    Logger::shutdown();
    const std::string file = read_file(path_);
    EXPECT_EQ(file.find("while refused"), std::string::npos);
    EXPECT_NE(file.find("] Log file " + path_ + " is written again\n"), std::string::npos);
    EXPECT_TRUE(history_has(cannot_write("it is a directory, not a regular file")));
}

// Writes that fail (here the file size limit; a full disk looks the same to the logger) are
// reported once, and the file is written again once they succeed.
TEST_F(LogFileTest, AFileThatCannotBeWrittenResumesOnceItCan) {
    Logger::enableFileLogging(path_);
    Logger::log(Logger::INFO, "first line");
    ASSERT_TRUE(wait_until([&] { return read_file(path_).find("first line") != std::string::npos; },
                           5000ms));
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &previous);  // the test's own process: EFBIG instead of a signal
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    struct stat st {};
    stat(path_.c_str(), &st);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(st.st_size);
    setrlimit(RLIMIT_FSIZE, &tight);
    for (int i = 0; i < 3; ++i) Logger::log(Logger::INFO, "lost line %d", i);
    const bool reported = wait_until([&] { return history_has("lost line 2"); }, 5000ms);
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &previous, nullptr);
    ASSERT_TRUE(reported);
    int n = 0;
    EXPECT_TRUE(wait_until(
        [&] {
            Logger::log(Logger::INFO, "after the limit %d", n++);
            return read_file(path_).find("after the limit") != std::string::npos;
        },
        5000ms));
    Logger::shutdown();
    const std::string file = read_file(path_);
    EXPECT_EQ(file.find("lost line"), std::string::npos);
    EXPECT_NE(file.find("is written again\n"), std::string::npos);
    int errors = 0;
    for (const std::string& line : Logger::history())
        errors += line.find("[ERROR]") != std::string::npos;
    EXPECT_EQ(errors, 1);
    EXPECT_TRUE(history_has(cannot_write("File too large")));
}

// logrotate without copytruncate renames the file: the logger notices within about a second that
// the path names another file (here none) and goes on in a new file there.
TEST_F(LogFileTest, ARenamedFileIsFollowedByANewOne) {
    Logger::enableFileLogging(path_);
    Logger::log(Logger::INFO, "before the rotation");
    ASSERT_TRUE(wait_until(
        [&] { return read_file(path_).find("before the rotation") != std::string::npos; }, 5000ms));
    const std::string rotated = path_ + ".1";
    ASSERT_EQ(rename(path_.c_str(), rotated.c_str()), 0);
    int n = 0;
    EXPECT_TRUE(wait_until(
        [&] {
            Logger::log(Logger::INFO, "after the rotation %d", n++);
            return read_file(path_).find("after the rotation") != std::string::npos;
        },
        5000ms));
    Logger::shutdown();
    EXPECT_NE(read_file(rotated).find("before the rotation"), std::string::npos);
    EXPECT_EQ(read_file(path_).find("before the rotation"), std::string::npos);
    // A file put in its place by hand is followed the same way.
    Logger::init();
    Logger::enableFileLogging(path_);
    ASSERT_EQ(rename(path_.c_str(), rotated.c_str()), 0);
    std::ofstream(path_) << "created by the rotation\n";
    EXPECT_TRUE(wait_until(
        [&] {
            Logger::log(Logger::INFO, "into the new file %d", n++);
            return read_file(path_).find("into the new file") != std::string::npos;
        },
        5000ms));
    EXPECT_EQ(read_file(path_).rfind("created by the rotation\n[", 0), 0u);
}

}  // namespace
