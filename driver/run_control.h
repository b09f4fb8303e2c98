// The run flag's transitions and the pauses that end early when the run stops.
// set_run_flag() is called under the driver's state mutex; pauses run on any driver thread.
#pragma once

#include <chrono>
#include <cstdint>

// Raises or lowers ModbusDrvRunning; lowering it wakes every pause_while_running() at once.
void set_run_flag(bool running);

// Sleeps for the given time, or less when ModbusDrvRunning falls meanwhile. Returns true when the
// whole pause elapsed with the run still on. Negative durations count as zero.
bool pause_while_running(std::chrono::microseconds duration);

inline bool pause_ms_while_running(int64_t milliseconds) {
    return pause_while_running(std::chrono::microseconds(milliseconds * 1000));
}
