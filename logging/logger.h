// The process-wide asynchronous logger: callers format into a fixed record and copy it into a
// preallocated ring; one thread prints. Any thread, under any lock: the ring's mutex is innermost.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace Logger {

enum Level : int32_t { DEBUG = 0, INFO = 1, WARN = 2, ERROR = 3 };

constexpr std::size_t MAX_QUEUE_SIZE = 8192;  // a power of two: indices wrap with the mask
constexpr std::size_t RING_BUFFER_SIZE = 5000;
constexpr std::size_t MAX_LOG_LENGTH = 512;
constexpr const char* MODULE_NAME = "ModbusMasterDriver";

struct LogMessage {
    Level level = DEBUG;
    char text[MAX_LOG_LENGTH];  // filled by log(); not cleared, vsnprintf terminates it
    std::thread::id threadId;
    std::chrono::system_clock::time_point timestamp;
};

// Starts the logging thread. A second call while it runs does nothing. Messages queued while the
// logger was stopped are printed only if they are not below the threshold when they are printed.
void init();
// Stops the logging thread after it has printed the messages queued before the call, and no more:
// messages other threads add meanwhile wait for the next init(). Closes the log file.
void shutdown();
void setLevel(Level level);
Level getLevel();

// The threshold: messages below it are dropped. Read without a lock on every log() call.
extern std::atomic<Level> globalLevel;

inline bool belowThreshold(Level level) {
    return static_cast<int32_t>(globalLevel.load(std::memory_order_relaxed)) >
           static_cast<int32_t>(level);
}

// Formats and queues one message above the threshold; drops it when the queue is full. Control
// characters in %s and %c arguments are written as \xNN (see log_format.h).
void logFormatted(Level level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Formats and queues one message; drops it when below the threshold or when the queue is full.
// Never waits for output and never allocates; the copy into the ring takes the ring's mutex, which
// other producers and the logging thread hold just as briefly. The threshold test is inlined at the
// call site, so a message below it costs a load and a compare, without the variadic call's register
// spill.
#if defined(__GNUC__) && !defined(__clang__)
extern inline __attribute__((always_inline, gnu_inline, format(printf, 2, 3))) void log(
    Level level, const char* fmt, ...) {
    if (belowThreshold(level)) return;
    logFormatted(level, fmt, __builtin_va_arg_pack());
}
#else
void log(Level level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
#endif
// As log(), but waits for room while the logging thread runs instead of dropping. Only for bulk
// output of the startup thread (the configuration dumps), never for the poll or host threads.
void logWaiting(Level level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Appends every later line to path: opened without blocking, created when missing, and only if
// it is a regular file. A file that cannot be opened or written is reported at ERROR and retried
// at most once a second; a file renamed away (rotation) is followed by a new one at path.
void enableFileLogging(const std::string& path);
void disableFileLogging();

// The LogLevel attribute of the configuration's Drv element: 1 INFO, 2 DEBUG, 3 WARN, 4 ERROR.
// Any other value is invalid: the startup reports it and keeps INFO.
constexpr bool configLevelValid(int value) {
    return value >= 1 && value <= 4;
}
constexpr Level configLevel(int value) {
    constexpr Level kByValue[] = {INFO, DEBUG, WARN, ERROR};
    return configLevelValid(value) ? kByValue[value - 1] : INFO;
}

const char* levelToStr(Level level);
const char* colorFor(Level level);

// Internal steps, visible for tests.
bool enqueue(const LogMessage& msg);
bool dequeue(LogMessage& msg);
void appendRingBuffer(const std::string& line);
void loggingThreadFunc();
std::string formatLine(const LogMessage& msg);

// The kept history, oldest line first (for tests and diagnostics; the driver never reads it).
std::vector<std::string> history();
void clearHistory();
// Number of messages waiting in the queue.
std::size_t pending();

}  // namespace Logger
