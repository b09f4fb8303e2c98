// The logger's state and its logging thread. Producers serialise on cvMutex; the logging thread is
// the only consumer, so it reads slots without a lock (acquire/release on qHead and qTail).
#include "logging/logger.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>

namespace Logger {

std::atomic<Level> globalLevel{DEBUG};

namespace {

constexpr std::uint64_t kIndexMask = MAX_QUEUE_SIZE - 1;

LogMessage queueBuffer[MAX_QUEUE_SIZE];
std::atomic<std::uint64_t> qHead{0};  // next slot a producer writes; published under cvMutex
std::atomic<std::uint64_t> qTail{0};  // next slot the logging thread reads
std::condition_variable cv;
std::condition_variable roomCv;  // wakes logWaiting() callers when the consumer frees slots
std::mutex cvMutex;              // serialises producers and the consumer's wake-up test

std::string ringBuffer[RING_BUFFER_SIZE];
std::uint64_t ringIndex = 0;  // guarded by ringMutex
std::mutex ringMutex;

std::atomic<bool> running{false};
std::thread logThread;  // owned by init()/shutdown(), which the startup thread calls
std::mutex lifeMutex;   // serialises init() and shutdown()
std::ofstream logFile;  // opened before fileLoggingEnabled rises; written by the logging thread
std::atomic<bool> fileLoggingEnabled{false};

void vformatInto(LogMessage& msg, Level level, const char* fmt, va_list args) {
    msg.level = level;
    msg.threadId = std::this_thread::get_id();
    msg.timestamp = std::chrono::system_clock::now();
    std::vsnprintf(msg.text, sizeof msg.text, fmt, args);
}

// Formats on the caller's stack and queues; a full queue drops the message.
void vqueue(Level level, const char* fmt, va_list args) {
    LogMessage msg;
    vformatInto(msg, level, fmt, args);
    enqueue(msg);
}

void writeOut(const LogMessage& msg) {
    const std::string line = formatLine(msg);
    appendRingBuffer(line);
    if (isatty(STDOUT_FILENO)) {
        std::fprintf(stdout, "%s%s\033[0m\n", colorFor(msg.level), line.c_str());
    } else {
        std::fprintf(stdout, "%s\n", line.c_str());
    }
    std::fflush(stdout);
    if (fileLoggingEnabled.load() && logFile.is_open()) {
        logFile << line << "\n";
        logFile.flush();
    }
}

void drain() {
    LogMessage msg;
    bool any = false;
    while (dequeue(msg)) {
        writeOut(msg);
        any = true;
    }
    if (any) roomCv.notify_all();
}

}  // namespace

void init() {
    std::lock_guard<std::mutex> life(lifeMutex);
    if (logThread.joinable()) return;
    running.store(true);
    logThread = std::thread(loggingThreadFunc);
}

void shutdown() {
    std::lock_guard<std::mutex> life(lifeMutex);
    {
        std::lock_guard<std::mutex> lock(cvMutex);
        running.store(false);
    }
    cv.notify_all();
    roomCv.notify_all();
    if (logThread.joinable()) logThread.join();
    if (logFile.is_open()) logFile.close();
}

void setLevel(Level level) {
    globalLevel.store(level);
}
Level getLevel() {
    return globalLevel.load();
}

void logFormatted(Level level, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    vqueue(level, fmt, args);
    va_end(args);
}

#if !defined(__GNUC__) || defined(__clang__)
// Compilers without argument-pack forwarding get the threshold test out of line.
void log(Level level, const char* fmt, ...) {
    if (belowThreshold(level)) return;
    va_list args;
    va_start(args, fmt);
    vqueue(level, fmt, args);
    va_end(args);
}
#endif

void logWaiting(Level level, const char* fmt, ...) {
    if (belowThreshold(level)) return;
    LogMessage msg;
    va_list args;
    va_start(args, fmt);
    vformatInto(msg, level, fmt, args);
    va_end(args);
    while (!enqueue(msg)) {
        std::unique_lock<std::mutex> lock(cvMutex);
        if (!running.load()) return;  // nobody would ever make room
        roomCv.wait_for(lock, std::chrono::milliseconds(50));
    }
}

bool enqueue(const LogMessage& msg) {
    {
        std::lock_guard<std::mutex> lock(cvMutex);
        const std::uint64_t head = qHead.load(std::memory_order_relaxed);
        const std::uint64_t next = (head + 1) & kIndexMask;
        if (next == qTail.load(std::memory_order_acquire)) return false;
        queueBuffer[head] = msg;
        qHead.store(next, std::memory_order_release);
    }
    cv.notify_one();
    return true;
}

bool dequeue(LogMessage& msg) {
    const std::uint64_t tail = qTail.load(std::memory_order_relaxed);
    if (tail == qHead.load(std::memory_order_acquire)) return false;
    msg = queueBuffer[tail];
    qTail.store((tail + 1) & kIndexMask, std::memory_order_release);
    return true;
}

void appendRingBuffer(const std::string& line) {
    std::lock_guard<std::mutex> lock(ringMutex);
    ringBuffer[ringIndex] = line;
    ringIndex = (ringIndex + 1) % RING_BUFFER_SIZE;
}

void loggingThreadFunc() {
    while (running.load()) {
        {
            std::unique_lock<std::mutex> lock(cvMutex);
            cv.wait(lock, [] {
                return !running.load() || qTail.load(std::memory_order_relaxed) !=
                                              qHead.load(std::memory_order_relaxed);
            });
        }
        drain();
    }
    // A message queued between the last drain and the flag's fall must still be printed.
    drain();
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

void enableFileLogging(const std::string& path) {
    if (logFile.is_open()) logFile.close();
    logFile.open(path, std::ios::out | std::ios::app);
    if (logFile.is_open()) fileLoggingEnabled.store(true);
}

void disableFileLogging() {
    fileLoggingEnabled.store(false);
    if (logFile.is_open()) logFile.close();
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

std::size_t pending() {
    return (qHead.load() - qTail.load()) & kIndexMask;
}

}  // namespace Logger
