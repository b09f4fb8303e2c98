// Test kit: the one bounded wait of the tests and benches, for a state another thread brings about.
// The predicate runs on the caller's thread only, every 10 ms, until it holds or the time is up.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace mbm_test {

// Tests predicate every 10 ms until it holds or timeout has passed; its last result, so a state
// reached just at the deadline still counts.
inline bool wait_until(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (predicate()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return predicate();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace mbm_test
