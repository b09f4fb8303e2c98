// The run counters a Stat attribute names: their order, their names and the code a tag keeps.
// Constants and pure functions; the counting itself is the poll threads' (polling/link_stats.h).
#pragma once

#include <cstdint>

// The counters, in the order of their names below.
enum class StatCounter : uint8_t {
    Requests,             // transactions sent on an open link: reads and writes
    Responses,            // transactions answered correctly
    Failures,             // transactions failed, any cause
    Timeouts,             // failed because no reply, or no whole one, came in time
    Exceptions,           // the slave answered with a Modbus exception
    Reconnects,           // reconnects made (a string's: those its failures caused)
    Writes,               // write transactions sent
    WriteFailures,        // write transactions failed
    WritesDropped,        // accepted writes never sent before the run stopped
    LastResponseMs,       // response time of the latest correct answer
    MaxResponseMs,        // longest response time of a correct answer this run
    MeanResponseMs,       // mean response time of the correct answers this run
    ConsecutiveFailures,  // failed transactions since the latest correct answer
};
constexpr int kStatCounterCount = 13;

// The names a Stat attribute takes (exact, case-sensitive), indexed by StatCounter.
constexpr const char* kStatCounterNames[kStatCounterCount] = {
    "requests",      "responses",      "failures",           "timeouts",      "exceptions",
    "reconnects",    "writes",         "writeFailures",      "writesDropped", "lastResponseMs",
    "maxResponseMs", "meanResponseMs", "consecutiveFailures"};

// TagRecord::statCode: no Stat attribute, a Stat naming no counter, else the counter plus one.
constexpr uint8_t kNoStatCode = 0;
constexpr uint8_t kUnknownStatCode = 0xFF;
// The code of a Stat attribute's text.
uint8_t stat_code_of(const char* name);
// The counter of a code that names one; call only when the code is neither of the two above.
StatCounter stat_counter_of(uint8_t code);
