// Wakes the driver's pauses when the run flag falls, so stop() never waits out a full pause.
// Lock-free: a pause sleeps on the stop counter's futex word, which every fall of the flag bumps.
#include "driver/run_control.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <ctime>

#include "driver/runtime_tables.h"

namespace {

// Bumped after each fall of the flag. A pause reads it before testing the flag and sleeps only
// while it is unchanged, so a fall between the test and the sleep ends the sleep at once. A
// condition variable would do the same with a mutex, whose re-lock after every timed-out wait
// costs each pause a second system call; poll threads pause twice a pass.
std::atomic<uint32_t> stopCount{0};
static_assert(sizeof(stopCount) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "the futex word must be a plain 32-bit word");

uint32_t* futex_word() {
    return reinterpret_cast<uint32_t*>(&stopCount);
}

void sleep_unless_changed(uint32_t seen, std::chrono::nanoseconds duration) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
    timespec relative{static_cast<time_t>(seconds.count()),
                      static_cast<long>((duration - seconds).count())};
    // Returns early on a wake, a signal or a changed word; the caller checks the time left.
    syscall(SYS_futex, futex_word(), FUTEX_WAIT_PRIVATE, seen, &relative, nullptr, 0);
}

}  // namespace

void set_run_flag(bool running) {
    ModbusDrvRunning.store(running);
    if (running) return;
    stopCount.fetch_add(1);
    syscall(SYS_futex, futex_word(), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

bool pause_while_running(std::chrono::microseconds duration) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + duration;
    for (;;) {
        const uint32_t seen = stopCount.load();
        if (!ModbusDrvRunning.load()) return false;
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) return true;
        sleep_unless_changed(seen, left);
    }
}
