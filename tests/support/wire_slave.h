// Test support: a Modbus RTU line of several units on one end of a pty, answering as a real line
// would in time. One server thread reads and answers; any thread may call the public operations.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fault.h"
#include "frame_codec.h"

namespace mbm_test {

// The time a frame of `bytes` characters takes on a line at `baud` with 10 bits a character
// (8N1), and the silence that ends a frame: 3.5 characters, 1750 us above 19200 baud.
std::chrono::microseconds wire_time(int bytes, int baud);
std::chrono::microseconds frame_silence(int baud);

// One request the line carried (received: when the whole frame was read), and what became of it.
struct WireRequest : Request {
    int requestBytes = 0;
    int responseBytes = 0;                           // 0 when nobody answered
    std::chrono::steady_clock::time_point answered;  // just before the answer was written (if any)
};

class WireSlave {
  public:
    // Opens `device` (the slave end of a PtyPair) and answers for the given units. With wireTimed,
    // each answer is written when its last byte would arrive on a real line at `baud`: the
    // request's characters, the silence after it, then the answer's characters. Otherwise at once.
    WireSlave(const std::string& device, int baud, std::set<int> units, bool wireTimed);
    ~WireSlave();
    WireSlave(const WireSlave&) = delete;
    WireSlave& operator=(const WireSlave&) = delete;
    bool ok() const { return fd_ >= 0; }

    // What unitId commits from now on: Fault::Silent (records what it is sent, never answers) or
    // Fault::None (answers, whether or not it was one of the units at the start); throws
    // std::invalid_argument for the others.
    void set_fault(int unitId, Fault fault);
    // From now on each answer goes out one byte at a time, `gap` apart (0: at once again).
    void set_trickle_every(std::chrono::milliseconds gap) { trickleGapMs_ = gap.count(); }
    // Holding and input registers read unitId * 1000 + address; coils and inputs read 0.
    static uint16_t register_value(int unitId, int address);

    std::vector<WireRequest> requests() const;
    int request_count() const;
    void clear_requests();

  private:
    void serve();
    void handle(const std::vector<uint8_t>& frame, std::chrono::steady_clock::time_point received);

    int fd_ = -1;
    int baud_;
    bool wireTimed_;
    mutable std::mutex mutex_;  // guards units_ and requests_
    std::set<int> units_;
    std::vector<WireRequest> requests_;
    std::atomic<bool> stop_{false};
    std::atomic<int64_t> trickleGapMs_{0};
    std::thread thread_;  // started by the constructor, joined by the destructor
};

}  // namespace mbm_test
