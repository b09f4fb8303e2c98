// The output of each record: its line, the history of the last lines, the console and the file.
// The logging thread writes; ringMutex guards the history, the LogFile its own state.
#include "logging/log_output.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <sstream>

#include "logging/log_file.h"

namespace Logger {
namespace {

std::string ringBuffer[RING_BUFFER_SIZE];
std::uint64_t ringIndex = 0;  // guarded by ringMutex
std::mutex ringMutex;

LogFile logFile;
// Set by the logging thread once the console's reader has gone (EPIPE); cleared by init().
std::atomic<bool> consoleClosed{false};

// A write error of EPIPE means nobody reads the console any more: it is not written again this
// run. Other errors (a full non-blocking pipe) lose the line only. The error flag of the host's
// stdout is cleared either way, so its own writes are not reported as failed because of ours.
void note_console_result(bool failed) {
    if (!failed) return;
    if (errno == EPIPE) consoleClosed.store(true, std::memory_order_relaxed);
    std::clearerr(stdout);
}

void write_console(Level level, const std::string& line) {
    if (consoleClosed.load(std::memory_order_relaxed)) return;
    const int printed = isatty(STDOUT_FILENO)
                            ? std::fprintf(stdout, "%s%s\033[0m\n", colorFor(level), line.c_str())
                            : std::fprintf(stdout, "%s\n", line.c_str());
    if (printed < 0) return note_console_result(true);
    note_console_result(std::fflush(stdout) != 0);
}

}  // namespace

void write_record(const LogMessage& msg) noexcept {
    try {
        const std::string line = formatLine(msg);
        appendRingBuffer(line);
        write_console(msg.level, line);
        logFile.append(line);
    } catch (...) {
        // Out of memory while building or keeping the line: it is lost, the next one is tried.
    }
}

void reopen_console() {
    consoleClosed.store(false, std::memory_order_relaxed);
}

void open_log_file(const std::string& path) {
    logFile.enable(path);
}

void close_log_file() {
    logFile.disable();
}

void appendRingBuffer(const std::string& line) {
    std::lock_guard<std::mutex> lock(ringMutex);
    ringBuffer[ringIndex] = line;
    ringIndex = (ringIndex + 1) % RING_BUFFER_SIZE;
}

std::string formatLine(const LogMessage& msg) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(msg.timestamp);
    std::tm local{};
    localtime_r(&seconds, &local);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
    std::ostringstream line;
    line << "[" << when << "] [" << MODULE_NAME << "] [" << levelToStr(msg.level)
         << "] [TID:" << msg.threadId << "] " << msg.text;
    return line.str();
}

const char* levelToStr(Level level) {
    switch (level) {
        case DEBUG:
            return "DEBUG";
        case INFO:
            return "INFO";
        case WARN:
            return "WARN";
        case ERROR:
            return "ERROR";
    }
    return "UNK";
}

const char* colorFor(Level level) {
    switch (level) {
        case DEBUG:
            return "\033[36m";
        case INFO:
            return "\033[32m";
        case WARN:
            return "\033[33m";
        case ERROR:
            return "\033[31m";
    }
    return "";
}

std::vector<std::string> history() {
    std::lock_guard<std::mutex> lock(ringMutex);
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < RING_BUFFER_SIZE; ++i) {
        const std::string& line = ringBuffer[(ringIndex + i) % RING_BUFFER_SIZE];
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

void clearHistory() {
    std::lock_guard<std::mutex> lock(ringMutex);
    for (auto& line : ringBuffer) line.clear();
    ringIndex = 0;
}

}  // namespace Logger
