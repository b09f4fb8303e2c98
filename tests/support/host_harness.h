// What a test or bench does as a host: quiet output, tag reads, host threads that call
// readTag/writeTag without pause, and process figures (descriptors, memory). HostHammer's threads
// are its own (joined by stop()); the other helpers belong to the test thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "IDDriver.h"

namespace mbm_test {

// Sends the process's standard output (the driver's log and write lines) to /dev/null, or to the
// file at `path`, while it lives. Test assertions print to standard output too: make them after it
// has ended.
class QuietStdout {
  public:
    explicit QuietStdout(const std::string& path = "/dev/null");
    ~QuietStdout();
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;

  private:
    int saved_ = -1;
};

struct TagView {
    int result = -1;
    double value = 0;
    int quality = -1;
    int64_t timestamp = 0;
};
TagView read_tag(IDDriver* driver, int handle);
int write_tag(IDDriver* driver, int handle, double value);

// Host threads that read every handle in `reads` and write `value + n` to every handle in
// `writes`, round after round, until stop(). Each call is timed; a call that takes long means
// the driver made the host wait (for Modbus traffic, a pause or a lock held across either).
class HostHammer {
  public:
    HostHammer(IDDriver* driver, int threads, std::vector<int> reads, std::vector<int> writes,
               std::chrono::microseconds pacing = std::chrono::microseconds(200));
    ~HostHammer();
    HostHammer(const HostHammer&) = delete;
    HostHammer& operator=(const HostHammer&) = delete;
    void stop();

    std::chrono::microseconds slowest_call() const { return std::chrono::microseconds(slowestUs_); }
    int64_t calls() const { return calls_; }
    int64_t queued_writes() const { return queued_; }
    // Results outside the contract: a read that is not 0 for a handle from 0 to 3999 and -1 for
    // any other, a write that is neither 0 nor -1.
    int64_t bad_results() const { return bad_; }

  private:
    void run(int seed);

    IDDriver* driver_;
    std::vector<int> reads_;
    std::vector<int> writes_;
    std::chrono::microseconds pacing_;
    std::atomic<bool> stop_{false};
    std::atomic<int64_t> slowestUs_{0};
    std::atomic<int64_t> calls_{0};
    std::atomic<int64_t> queued_{0};
    std::atomic<int64_t> bad_{0};
    std::vector<std::thread> threads_;  // started by the constructor, joined by stop()
};

int open_descriptors();        // entries of /proc/self/fd
int thread_count();            // entries of /proc/self/task
int64_t heap_in_use_bytes();   // glibc's count of allocated bytes; 0 under a sanitizer
int64_t resident_kilobytes();  // resident set size from /proc/self/statm

}  // namespace mbm_test
