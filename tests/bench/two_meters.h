// Test support for the bench loop: a socat pty pair and, on its far end, one RTU responder that
// answers function 3 for unit ids 1 and 2. The responder runs on its own thread, started by the
// constructor and joined by the destructor; its settings and records are guarded by one mutex.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bench_test {

// A connected pair of pseudo-terminals; the socat process is ended by its pid on destruction.
class SocatPair {
  public:
    SocatPair();
    ~SocatPair();
    SocatPair(const SocatPair&) = delete;
    SocatPair& operator=(const SocatPair&) = delete;
    bool ok() const { return ok_; }
    const std::string& near_end() const { return near_; }  // for the master
    const std::string& far_end() const { return far_; }    // for the responder

  private:
    pid_t pid_ = -1;
    bool ok_ = false;
    std::string near_, far_;
};

// The float each meter holds in the pair of registers starting at `low` (low word first):
// unit 1 keeps 10.0 at 99/100 (the words 0x0000, 0x4120); every other pair its own value.
float meter_value(int unit, int low);

struct ReadRequest {
    int unit;
    int start;
    int count;
    std::chrono::steady_clock::time_point at;
};

class TwoMeters {
  public:
    explicit TwoMeters(const std::string& device);
    ~TwoMeters();
    TwoMeters(const TwoMeters&) = delete;
    TwoMeters& operator=(const TwoMeters&) = delete;
    bool ok() const { return fd_ >= 0; }

    // A silent unit records its requests and never answers.
    void set_silent(int unit);
    // Answers the read of unit's block at start with this exception code instead of data.
    void set_exception(int unit, int start, uint8_t code);
    std::vector<ReadRequest> requests() const;

  private:
    void serve();
    void answer(const uint8_t* request);

    int fd_ = -1;
    mutable std::mutex mutex_;  // guards the settings below and requests_
    bool silent_[3] = {false, false, false};
    int exceptionUnit_ = 0;
    int exceptionStart_ = -1;
    uint8_t exceptionCode_ = 0;
    std::vector<ReadRequest> requests_;
    std::atomic<bool> stop_{false};
    std::thread thread_;  // owned: joined by the destructor
};

}  // namespace bench_test
