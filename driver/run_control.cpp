// Wakes the driver's pauses when the run flag falls, so stop() never waits out a full pause.
// The flag itself is atomic; runMutex only closes the window between a pause's test and its wait.
#include "driver/run_control.h"

#include <condition_variable>
#include <mutex>

#include "driver/runtime_tables.h"

namespace {
std::mutex runMutex;  // guards the flag's fall against a pause that is about to wait
std::condition_variable runCv;
}  // namespace

void set_run_flag(bool running) {
    {
        std::lock_guard<std::mutex> lock(runMutex);
        ModbusDrvRunning.store(running);
    }
    if (!running) runCv.notify_all();
}

bool pause_while_running(std::chrono::microseconds duration) {
    if (duration.count() <= 0) return ModbusDrvRunning.load();
    std::unique_lock<std::mutex> lock(runMutex);
    return !runCv.wait_for(lock, duration, [] { return !ModbusDrvRunning.load(); });
}
