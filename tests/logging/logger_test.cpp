// The asynchronous logger: line format, threshold, truncation, full queue, drain on shutdown (and
// its bound), colour on a terminal, a closed console, file output and history. Tests start and
// stop the logger themselves.
#include "logging/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/stdout_capture.h"
#include "logging/console_pipes.h"
#include "support/scratch_dir.h"

namespace {

// Leaves the logger stopped, empty and at threshold DEBUG for the next test.
class LoggerTest : public ::testing::Test {
  protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset() {
        Logger::init();
        Logger::shutdown();
        Logger::setLevel(Logger::DEBUG);
        Logger::clearHistory();
    }
};

std::string text_of(const std::string& line) {
    const std::size_t at = line.find("] ", line.find("[TID:"));
    return at == std::string::npos ? line : line.substr(at + 2);
}

TEST_F(LoggerTest, LineCarriesTimeModuleLevelThreadAndText) {
    setenv("TZ", "UTC", 1);
    tzset();
    Logger::LogMessage msg;
    msg.level = Logger::INFO;
    std::snprintf(msg.text, sizeof msg.text, "Config file = /cfg/a.xml");
    msg.timestamp = std::chrono::system_clock::time_point(std::chrono::seconds(1741010709));
    msg.threadId = std::this_thread::get_id();
    std::ostringstream tid;
    tid << std::this_thread::get_id();
    EXPECT_EQ(Logger::formatLine(msg), "[2025-03-03 14:05:09] [ModbusMasterDriver] [INFO] [TID:" +
                                           tid.str() + "] Config file = /cfg/a.xml");
    msg.threadId = std::thread::id();
    msg.level = static_cast<Logger::Level>(9);
    EXPECT_EQ(Logger::formatLine(msg),
              "[2025-03-03 14:05:09] [ModbusMasterDriver] [UNK] "
              "[TID:thread::id of a non-executing thread] Config file = "
              "/cfg/a.xml");
}

TEST_F(LoggerTest, LevelTextsAndColours) {
    const struct {
        int level;
        const char* text;
        const char* colour;
    } cases[] = {{0, "DEBUG", "\033[36m"}, {1, "INFO", "\033[32m"}, {2, "WARN", "\033[33m"},
                 {3, "ERROR", "\033[31m"}, {4, "UNK", ""},          {-1, "UNK", ""}};
    for (const auto& c : cases) {
        EXPECT_STREQ(Logger::levelToStr(static_cast<Logger::Level>(c.level)), c.text);
        EXPECT_STREQ(Logger::colorFor(static_cast<Logger::Level>(c.level)), c.colour);
    }
}

TEST_F(LoggerTest, BelowThresholdNothingIsQueued) {
    Logger::setLevel(Logger::WARN);
    Logger::log(Logger::DEBUG, "debug %d", 1);
    Logger::log(Logger::INFO, "info %d", 2);
    EXPECT_EQ(Logger::pending(), 0u);
    Logger::log(Logger::WARN, "warn");
    Logger::log(Logger::ERROR, "error");
    Logger::log(static_cast<Logger::Level>(-3), "negative level is below every threshold");
    EXPECT_EQ(Logger::pending(), 2u);
    StdoutCapture out;
    Logger::init();
    Logger::shutdown();
    const std::vector<std::string> lines = Logger::history();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("] [WARN] [TID:"), std::string::npos);
    EXPECT_EQ(text_of(lines[1]), "error");
}

TEST_F(LoggerTest, LongTextIsCutTo511Characters) {
    StdoutCapture out;
    Logger::log(Logger::INFO, "%s", std::string(600, 'x').c_str());
    Logger::init();
    Logger::shutdown();
    ASSERT_EQ(Logger::history().size(), 1u);
    EXPECT_EQ(text_of(Logger::history()[0]), std::string(511, 'x'));
}

TEST_F(LoggerTest, FullQueueDropsTheNewMessageAndKeepsTheOthersInOrder) {
    const int capacity = static_cast<int>(Logger::MAX_QUEUE_SIZE) - 1;
    for (int i = 0; i < capacity; ++i) Logger::log(Logger::INFO, "m%d", i);
    EXPECT_EQ(Logger::pending(), static_cast<std::size_t>(capacity));
    Logger::log(Logger::ERROR, "dropped");
    EXPECT_EQ(Logger::pending(), static_cast<std::size_t>(capacity));
    StdoutCapture out;
    Logger::init();
    Logger::shutdown();
    const std::string text = out.text();
    EXPECT_EQ(text.find("dropped"), std::string::npos);
    std::istringstream lines(text);
    int expected = 0;
    for (std::string line; std::getline(lines, line);) {
        ASSERT_EQ(text_of(line), "m" + std::to_string(expected)) << line;
        ++expected;
    }
    EXPECT_EQ(expected, capacity);
}

TEST_F(LoggerTest, ShutdownPrintsEverythingQueuedBeforeIt) {
    StdoutCapture out;
    Logger::init();
    std::thread producer([] {
        for (int i = 0; i < 2000; ++i) Logger::log(Logger::INFO, "burst %d", i);
    });
    producer.join();
    Logger::log(Logger::ERROR, "last words\n");
    Logger::shutdown();
    EXPECT_EQ(Logger::pending(), 0u);
    const std::string text = out.text();
    EXPECT_NE(text.find("burst 1999\n"), std::string::npos);
    // A text ending in a line end is followed by an empty line.
    EXPECT_NE(text.find("] last words\n\n"), std::string::npos);
}

TEST_F(LoggerTest, WaitingProducerLosesNothingWhileTheThreadRuns) {
    StdoutCapture out;
    Logger::init();
    const int total = 3 * static_cast<int>(Logger::MAX_QUEUE_SIZE);
    for (int i = 0; i < total; ++i) Logger::logWaiting(Logger::DEBUG, "dump %d", i);
    Logger::shutdown();
    const std::string text = out.text();
    EXPECT_NE(text.find("] dump 0\n"), std::string::npos);
    EXPECT_NE(text.find("] dump " + std::to_string(total - 1) + "\n"), std::string::npos);
    const std::vector<std::string> lines = Logger::history();
    ASSERT_EQ(lines.size(), Logger::RING_BUFFER_SIZE);
    // The history keeps the last 5000 lines, oldest first.
    EXPECT_EQ(text_of(lines.front()),
              "dump " + std::to_string(total - static_cast<int>(Logger::RING_BUFFER_SIZE)));
    EXPECT_EQ(text_of(lines.back()), "dump " + std::to_string(total - 1));
}

TEST_F(LoggerTest, PlainLinesWhenPipedColouredOnATerminal) {
    {
        StdoutCapture out;
        Logger::log(Logger::WARN, "plain");
        Logger::init();
        Logger::shutdown();
        EXPECT_EQ(out.text().find('\033'), std::string::npos);
    }
    int master = -1;
    int slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    dup2(slave, STDOUT_FILENO);
    Logger::log(Logger::WARN, "coloured");
    Logger::init();
    Logger::shutdown();
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(slave);
    fcntl(master, F_SETFL, O_NONBLOCK);
    std::string screen;
    char buffer[4096];
    for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;) screen.append(buffer, n);
    close(master);
    EXPECT_EQ(screen.rfind("\033[33m[", 0), 0u) << screen;
    EXPECT_NE(screen.find("] coloured\033[0m"), std::string::npos) << screen;
}

TEST_F(LoggerTest, FileLoggingAppendsAndSurvivesABadPath) {
    const mbm_test::ScratchDir dir("mbm-log");
    const std::string path = dir.write("modbus_master.log", "earlier content\n");
    StdoutCapture out;
    Logger::init();
    Logger::enableFileLogging(dir.file("missing/dir/file.log"));
    Logger::log(Logger::INFO, "console only");
    Logger::shutdown();
    Logger::init();
    Logger::enableFileLogging(path);
    Logger::log(Logger::INFO, "to the file\n");
    Logger::shutdown();
    Logger::disableFileLogging();
    const std::string file = mbm_test::read_file(path);
    EXPECT_EQ(file.rfind("earlier content\n[", 0), 0u);
    EXPECT_NE(file.find("] to the file\n\n"), std::string::npos);
    EXPECT_EQ(file.find("console only"), std::string::npos);
    EXPECT_NE(out.text().find("console only"), std::string::npos);
}

TEST_F(LoggerTest, SecondInitDoesNotStartASecondThread) {
    StdoutCapture out;
    Logger::init();
    Logger::init();
    Logger::log(Logger::INFO, "once");
    Logger::shutdown();
    EXPECT_EQ(Logger::history().size(), 1u);
}

// Messages queued while the logger was stopped are printed by the next run only if its threshold
// lets them through: a DEBUG line of a host call between runs does not enter an INFO run.
TEST_F(LoggerTest, LinesQueuedBetweenRunsMeetTheNextRunsThreshold) {
    Logger::log(Logger::DEBUG, "debug between runs");
    Logger::log(Logger::INFO, "info between runs");
    Logger::log(Logger::WARN, "warn between runs");
    Logger::setLevel(Logger::INFO);
    StdoutCapture out;
    Logger::init();
    Logger::log(Logger::INFO, "in the run");
    Logger::shutdown();
    out.text();
    std::vector<std::string> texts;
    for (const std::string& line : Logger::history()) texts.push_back(text_of(line));
    EXPECT_EQ(texts,
              (std::vector<std::string>{"info between runs", "warn between runs", "in the run"}));
}

// Producers that never stop while the console drains slowly: shutdown() writes what was queued
// when it began and returns, leaving later messages queued.
TEST_F(LoggerTest, LastDrainEndsWhereTheQueueStoodAtShutdown) {
    std::atomic<bool> stopProducers{false};
    std::chrono::steady_clock::duration took{};
    {
        SlowConsole console(4096, std::chrono::microseconds(2000));
        Logger::init();
        std::vector<std::thread> producers;
        for (int p = 0; p < 4; ++p) {
            producers.emplace_back([&stopProducers, p] {
                // Bounded: a shutdown that chased the producers would end when they do.
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
                for (int i = 0;
                     !stopProducers.load() && std::chrono::steady_clock::now() < deadline; ++i) {
                    Logger::log(Logger::INFO, "producer %d line %d of a steady stream", p, i);
                    if (i % 64 == 0) std::this_thread::yield();
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto start = std::chrono::steady_clock::now();
        Logger::shutdown();
        took = std::chrono::steady_clock::now() - start;
        stopProducers.store(true);
        for (std::thread& t : producers) t.join();
    }
    // A full queue at about 100 bytes a line through a console of about 2 MB/s: well under a
    // second; the producers alone would have held it for 40.
    EXPECT_LT(took, std::chrono::seconds(20));
    EXPECT_GT(Logger::pending(), 0u);
    StdoutCapture rest;  // what the producers left, printed by the fixture's next start
    reset();
}

// A console whose reader has gone: the logging thread gets EPIPE, never SIGPIPE (this test
// process would end), stops writing there and keeps writing the file.
TEST_F(LoggerTest, AClosedConsoleStopsTheConsoleOnlyAndNoSignalEndsTheProcess) {
    const mbm_test::ScratchDir dir("mbm-log");
    const std::string path = dir.file("modbus_master.log");
    {
        BrokenConsole console;
        Logger::init();
        Logger::enableFileLogging(path);
        for (int i = 0; i < 200; ++i) Logger::log(Logger::INFO, "after the reader went %d", i);
        Logger::shutdown();
        Logger::disableFileLogging();
    }
    const std::string file = mbm_test::read_file(path);
    EXPECT_NE(file.find("] after the reader went 0\n"), std::string::npos);
    EXPECT_NE(file.find("] after the reader went 199\n"), std::string::npos);
    EXPECT_EQ(Logger::history().size(), 200u);
}

}  // namespace
