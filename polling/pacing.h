// The poll thread's wait before each request: the silence an RTU line needs after the previous
// frame. LineSilence belongs to one poll thread; the pauses are the rules of driver/pace_rules.h.
#pragma once

#include <chrono>

#include "driver/pace_rules.h"

// When the previous transaction of one serial line ended, so the next request waits out the
// line's silence. Owned by the line's poll thread; a TCP interface's silence is zero and it never
// waits.
class LineSilence {
  public:
    explicit LineSilence(const InterfaceRecord& line) : silence_(inter_frame_silence(line)) {}
    // Sleeps until the silence since the end of the previous transaction has passed; at once
    // before the first one. Not cut short by a stop: a request that goes out must respect it.
    void before_request() const;
    // Marks now as the end of a transaction (its response, or its failure).
    void after_transaction();

  private:
    std::chrono::microseconds silence_;
    std::chrono::steady_clock::time_point lastEnd_{};
    bool any_ = false;
};
