// The poll thread's pace: per-interface pauses and the RTU inter-frame silence.
// Pure functions on a record, and LineSilence on its own poll thread's stack.
#include "polling/pacing.h"

#include <thread>

namespace {

constexpr int kDefaultDataBits = 8;
constexpr int kDefaultStopBits = 1;

int64_t given_or(const InterfaceRecord& interface, InterfaceOptions::Given bit, int32_t value,
                 int64_t fallback) {
    if (!interface.options.has(bit)) return fallback;
    return value < 0 ? 0 : value;
}

}  // namespace

int64_t slave_pause_ms(const InterfaceRecord& interface) {
    return given_or(interface, InterfaceOptions::kSlavePause, interface.options.SlavePause,
                    kSlavePauseMs);
}

int64_t pass_pause_ms(const InterfaceRecord& interface) {
    return given_or(interface, InterfaceOptions::kPassPause, interface.options.PassPause,
                    kPassPauseMs);
}

int bits_per_character(const InterfaceRecord& line) {
    const int data = line.DataBit > 0 ? line.DataBit : kDefaultDataBits;
    const int stop = line.StopBit > 0 ? line.StopBit : kDefaultStopBits;
    const int parity = line.ParityBit == 'N' || line.ParityBit == '\0' ? 0 : 1;
    return 1 + data + parity + stop;
}

std::chrono::microseconds inter_frame_silence(const InterfaceRecord& line) {
    if (line.type == INTERFACE_TCP) return std::chrono::microseconds(0);
    // An unknown speed cannot be timed; the fast lines' silence is the least a line needs.
    if (line.BaudRate <= 0 || line.BaudRate > kFastLineBaud) return kFastLineSilence;
    // 3.5 characters, rounded up to the next microsecond.
    const int64_t tenthsOfBits = 35LL * bits_per_character(line);
    const int64_t us = (tenthsOfBits * 100000 + line.BaudRate - 1) / line.BaudRate;
    return std::chrono::microseconds(us);
}

void LineSilence::before_request() const {
    if (!any_ || silence_.count() == 0) return;
    std::this_thread::sleep_until(lastEnd_ + silence_);
}

void LineSilence::after_transaction() {
    if (silence_.count() == 0) return;
    lastEnd_ = std::chrono::steady_clock::now();
    any_ = true;
}
