// The tool's stop flag, raised by SIGINT and SIGTERM. Handlers touch nothing but the flag.
// Any thread may test it; sleeps are cut into short slices so a stop is seen within 20 ms.
#include "stop_signal.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

namespace host {
namespace {

std::atomic<bool> g_stop{false};  // lock-free, so safe to store from a signal handler

void on_stop_signal(int) {
    g_stop.store(true);
}

}  // namespace

void install_stop_handlers() {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;  // the driver's threads may take the signal mid-call
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

bool stop_requested() {
    return g_stop.load();
}

bool sleep_unless_stopped(int ms) {
    constexpr int kSliceMs = 20;
    for (int left = ms; left > 0; left -= kSliceMs) {
        if (stop_requested()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, kSliceMs)));
    }
    return !stop_requested();
}

}  // namespace host
