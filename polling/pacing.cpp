// The poll thread's wait for the RTU inter-frame silence before each request.
// LineSilence lives on its own poll thread's stack.
#include "polling/pacing.h"

#include <thread>

void LineSilence::before_request() const {
    if (!any_ || silence_.count() == 0) return;
    std::this_thread::sleep_until(lastEnd_ + silence_);
}

void LineSilence::after_transaction() {
    if (silence_.count() == 0) return;
    lastEnd_ = std::chrono::steady_clock::now();
    any_ = true;
}
