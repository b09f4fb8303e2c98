// The logger's queue, its logging thread and the entry points. Producers serialise on cvMutex;
// the logging thread is the only consumer, so it reads slots without a lock (acquire/release on
// qHead and qTail). lifeMutex serialises init() and shutdown().
#include "logging/logger.h"

#include <condition_variable>
#include <cstdarg>
#include <mutex>
#include <new>
#include <type_traits>

#include "logging/log_format.h"
#include "logging/log_output.h"
#include "logging/no_sigpipe.h"

namespace Logger {

std::atomic<Level> globalLevel{DEBUG};

namespace {

constexpr std::uint64_t kIndexMask = MAX_QUEUE_SIZE - 1;

// A queue slot holds a record from the first message copied into it. A default LogMessage cannot
// be built at compile time (std::thread::id's constructor is not constexpr), so an array of them
// would be written over at load; the slots instead stay untouched zero pages of .bss until the log
// reaches them.
union QueueSlot {
    constexpr QueueSlot() : unused() {}
    char unused;
    LogMessage record;
};
static_assert(std::is_trivially_copyable_v<LogMessage> &&
                  std::is_trivially_destructible_v<LogMessage>,
              "a slot is refilled by one copy over the record it holds, never destroyed");
QueueSlot queueBuffer[MAX_QUEUE_SIZE];
std::atomic<std::uint64_t> qHead{0};  // next slot a producer writes; published under cvMutex
std::atomic<std::uint64_t> qTail{0};  // next slot the logging thread reads
std::condition_variable cv;
std::condition_variable roomCv;  // wakes logWaiting() callers when the consumer frees slots
std::mutex cvMutex;              // serialises producers and the consumer's wake-up test

std::atomic<bool> running{false};
std::thread logThread;  // owned by init()/shutdown(), which the startup thread calls
std::mutex lifeMutex;   // serialises init() and shutdown()
// qHead when shutdown() lowered running: the last drain ends there, however much producers add
// meanwhile. Written under cvMutex, read by the logging thread under it.
std::uint64_t stopHead = 0;
// Messages that were waiting when init() started the thread, queued between runs: they are
// printed only if the new run's threshold lets them through. Set by init() before the thread
// starts; the logging thread's alone afterwards.
std::uint64_t carriedOver = 0;

std::uint64_t distance(std::uint64_t from, std::uint64_t to) {
    return (to - from) & kIndexMask;
}

void vformatInto(LogMessage& msg, Level level, const char* fmt, va_list args) {
    msg.level = level;
    msg.threadId = std::this_thread::get_id();
    msg.timestamp = std::chrono::system_clock::now();
    format_escaped(msg.text, sizeof msg.text, fmt, args);
}

// Formats on the caller's stack and queues; a full queue drops the message.
void vqueue(Level level, const char* fmt, va_list args) {
    LogMessage msg;
    vformatInto(msg, level, fmt, args);
    enqueue(msg);
}

// Writes out at most count records, so that a stop is never held by producers that keep the
// queue full; the wake-up test runs again between batches.
void drain(std::uint64_t count) {
    LogMessage msg;
    bool any = false;
    for (std::uint64_t i = 0; i < count && dequeue(msg); ++i) {
        any = true;
        if (carriedOver > 0) {
            --carriedOver;
            if (belowThreshold(msg.level)) continue;
        }
        write_record(msg);
    }
    if (any) roomCv.notify_all();
}

void run_logging_loop() {
    for (;;) {
        std::uint64_t batch = 0;
        bool last = false;
        {
            std::unique_lock<std::mutex> lock(cvMutex);
            cv.wait(lock, [] {
                return !running.load() || qTail.load(std::memory_order_relaxed) !=
                                              qHead.load(std::memory_order_relaxed);
            });
            last = !running.load();
            const std::uint64_t tail = qTail.load(std::memory_order_relaxed);
            batch = distance(tail, last ? stopHead : qHead.load(std::memory_order_relaxed));
        }
        drain(batch);
        if (last) return;
    }
}

}  // namespace

void init() {
    std::lock_guard<std::mutex> life(lifeMutex);
    if (logThread.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(cvMutex);
        carriedOver = distance(qTail.load(), qHead.load());
        running.store(true);
    }
    reopen_console();
    try {
        logThread = std::thread(loggingThreadFunc);
    } catch (...) {
        // No thread: messages wait in the queue as while stopped; the run goes on without them.
        running.store(false);
    }
}

void shutdown() {
    std::lock_guard<std::mutex> life(lifeMutex);
    {
        std::lock_guard<std::mutex> lock(cvMutex);
        running.store(false);
        stopHead = qHead.load(std::memory_order_relaxed);
    }
    cv.notify_all();
    roomCv.notify_all();
    if (logThread.joinable()) logThread.join();
    close_log_file();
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
        new (&queueBuffer[head].record) LogMessage(msg);  // one copy; the record is trivial
        qHead.store(next, std::memory_order_release);
    }
    cv.notify_one();
    return true;
}

bool dequeue(LogMessage& msg) {
    const std::uint64_t tail = qTail.load(std::memory_order_relaxed);
    if (tail == qHead.load(std::memory_order_acquire)) return false;
    msg = queueBuffer[tail].record;
    qTail.store((tail + 1) & kIndexMask, std::memory_order_release);
    return true;
}

void loggingThreadFunc() {
    block_sigpipe_in_this_thread();
    try {
        run_logging_loop();
    } catch (...) {
        // Only a failing mutex can throw here; the thread ends and the queue waits, as while
        // stopped, rather than ending the host process.
    }
}

void enableFileLogging(const std::string& path) {
    open_log_file(path);
}

void disableFileLogging() {
    close_log_file();
}

std::size_t pending() {
    return (qHead.load() - qTail.load()) & kIndexMask;
}

}  // namespace Logger
