// Test support: the bench loop's two energy meters: an RTU responder for units 1 and 2 (function 3)
// on the slave end of a PtyPair. Its own thread serves; one mutex guards its faults and records.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fault.h"
#include "frame_codec.h"

namespace mbm_test {

// The float each meter holds in the pair of registers starting at `low` (low word first):
// unit 1 keeps 10.0 at 99/100 (the words 0x0000, 0x4120); every other pair its own value.
float meter_value(int unit, int low);

class TwoMeters {
  public:
    explicit TwoMeters(const std::string& device);
    ~TwoMeters();
    TwoMeters(const TwoMeters&) = delete;
    TwoMeters& operator=(const TwoMeters&) = delete;
    bool ok() const { return fd_ >= 0; }

    // What unit commits from now on for its reads of the block at `start` (every block when start
    // is negative): Fault::None, Fault::Silent (records the request, never answers) or
    // Fault::Exception (answers set_exception_code's code); throws std::invalid_argument for
    // others.
    void set_fault(int unit, Fault fault, int start = -1);
    void set_exception_code(uint8_t code);  // default: slave device failure
    // The read requests with a good CRC, oldest first, whether answered or not.
    std::vector<Request> requests() const;

  private:
    struct UnitFault {
        int unit;
        int start;
        Fault fault;
    };

    void serve();
    void answer(const Request& request);

    int fd_ = -1;
    mutable std::mutex mutex_;  // guards faults_, exceptionCode_ and requests_
    std::vector<UnitFault> faults_;
    uint8_t exceptionCode_ = 4;
    std::vector<Request> requests_;
    std::atomic<bool> stop_{false};
    std::thread thread_;  // owned: joined by the destructor
};

}  // namespace mbm_test
