// Who holds the process's one run, the count of startup sequences under way, and the exit hook.
// Any thread. Atomics only: the startup thread may still report its end while exit() runs.
#include "driver/run_lifetime.h"

#include <unistd.h>

#include <atomic>
#include <chrono>

#include "driver/run_control.h"
#include "polling/connection_setup.h"

namespace {

// What the exit hook allows on top of the longest stop allowance (the transaction in flight and
// the last writes): a cut line's last byte timeout, the join and the log's last drain.
constexpr std::chrono::milliseconds kExitMargin{5000};
constexpr useconds_t kExitPollMicroseconds = 10 * 1000;

// Stands for a direct call of modbusMasterInit in runHolder; a driver object is its own address.
const char directCall = 0;

std::atomic<const void*> runHolder{nullptr};
std::atomic<int> activeSequences{0};
std::atomic<bool> processEnding{false};

// Its destructor is the exit hook. Constructed on the first run, after the library's other static
// objects, so the hook runs before their destructors, at exit() or a return from main as at
// dlclose; and it is registered as this library's own (unlike a bare atexit() that a sanitizer's
// interceptor may register for the whole process), so it never runs after an unload.
struct ExitHook {
    ExitHook() = default;
    ~ExitHook() { end_active_run_at_exit(); }
    ExitHook(const ExitHook&) = delete;
    ExitHook& operator=(const ExitHook&) = delete;
};

void register_exit_hook() {
    static ExitHook hook;
}

// The sequence is counted before the exit hook's flag is read, and the hook raises its flag before
// it reads the count: so either the hook waits for this sequence, or this claim sees the flag.
bool claim(const void* holder) {
    register_exit_hook();
    activeSequences.fetch_add(1);
    const void* expected = nullptr;
    if (!processEnding.load() && runHolder.compare_exchange_strong(expected, holder)) return true;
    activeSequences.fetch_sub(1);
    return false;
}

void release(const void* holder) {
    const void* expected = holder;
    runHolder.compare_exchange_strong(expected, nullptr);
}

}  // namespace

bool claim_run_for_driver(const void* driver) {
    return claim(driver);
}

bool claim_run_for_direct_call() {
    return claim(&directCall);
}

void release_run_of_driver(const void* driver) {
    release(driver);
}

void release_run_of_direct_call() {
    release(&directCall);
}

bool run_held_by_direct_call() {
    return runHolder.load() == &directCall;
}

bool process_is_ending() {
    return processEnding.load();
}

void sequence_ended() {
    activeSequences.fetch_sub(1);
}

bool sequence_active() {
    return activeSequences.load() > 0;
}

void end_active_run_at_exit() {
    processEnding.store(true);
    if (!sequence_active()) return;
    // The flag's writes otherwise take a driver object's state mutex; a direct call has no such
    // object, and the host may be destroying its object while the process ends.
    set_run_flag(false);
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(longest_stop_allowance_ms()) + kExitMargin;
    while (sequence_active() && std::chrono::steady_clock::now() < deadline) {
        usleep(kExitPollMicroseconds);
    }
}
