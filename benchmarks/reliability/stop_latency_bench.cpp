// Bench program: the distribution of stop() latency while a silent slave holds the poll thread of
// an interface with 100 strings, beside the same run against a healthy slave. Main thread only.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fault_slave.h"
#include "host_harness.h"
#include "support/config_xml.h"
#include "support/plugin.h"
#include "support/scratch_dir.h"
#include "support/wait.h"

using namespace mbm_test;
using namespace std::chrono_literals;

namespace {

constexpr int kStrings = 100;
constexpr int kSlaveTimeoutMs = 1000;

std::string config(int port) {
    ConfigXml x;
    x.drv({{"LogLevel", 1}})
        .tcp("line", port, {{"SlaveTimeout", kSlaveTimeoutMs}, {"PollDelay", 0}});
    // String s starts at register 2 * s and spans two, so string 99 covers 198 and 199 and no two
    // strings overlap; the tag of the same number sits on its string's start address.
    for (int s = 0; s < kStrings; ++s) {
        x.str("s" + std::to_string(s), "line", {{"StartAddr", 2 * s}, {"No", 2}});
    }
    for (int s = 0; s < kStrings; ++s)
        x.tag("t" + std::to_string(s), 2 * s, "s" + std::to_string(s));
    return x.text();
}

// stop() latencies in milliseconds, one per cycle, each stop at a random moment of the run.
std::vector<double> stop_latencies(Fault fault, int cycles) {
    FaultSlave slave;
    // Set before the first start(), so the driver meets the fault from its first request on.
    slave.set_fault(fault);
    ScratchDir dir;
    const std::string path = dir.write("stop.xml", config(slave.port()));
    Plugin plugin;
    IDDriver* driver = plugin.create();
    // The fixed seed gives both runs the same sequence of waits: cycle n stops after the same
    // delay with either slave.
    std::mt19937 random(11);
    std::vector<double> latencies;
    {
        QuietStdout quiet;
        for (int cycle = 0; cycle < cycles; ++cycle) {
            driver->start(path);
            // 200 to 2699 ms, a spread wider than SlaveTimeout, so stops land at different points
            // of a request's wait.
            std::this_thread::sleep_for(std::chrono::milliseconds(200 + random() % 2500));
            const auto begin = std::chrono::steady_clock::now();
            driver->stop();
            latencies.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin)
                    .count());
        }
    }
    plugin.destroy(driver);
    // print() and percentile() rely on ascending order: front is the minimum, back the maximum.
    std::sort(latencies.begin(), latencies.end());
    return latencies;
}

// Rounds the rank down without interpolating: of 20 samples, p 0.5 gives 9.5 and picks index 9, p
// 0.9 gives 17.1 and picks 17. `sorted` must not be empty, or size() - 1 wraps around.
double percentile(const std::vector<double>& sorted, double p) {
    const std::size_t index = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1));
    return sorted[index];
}

void print(const char* name, const std::vector<double>& sorted) {
    std::fprintf(stderr,
                 "%-8s stop() ms over %zu cycles: min %.1f  p50 %.1f  p90 %.1f  p100 %.1f\n", name,
                 sorted.size(), sorted.front(), percentile(sorted, 0.5), percentile(sorted, 0.9),
                 sorted.back());
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is no number parses as 0 and so runs 2 cycles.
    const int cycles = argc > 1 ? std::max(2, std::atoi(argv[1])) : 20;
    const std::vector<double> healthy = stop_latencies(Fault::None, cycles);
    const std::vector<double> silent = stop_latencies(Fault::Silent, cycles);
    print("healthy", healthy);
    print("silent", silent);
    // 1000 + 1000 = 2000 ms, held against the slowest silent stop; a miss shows only in the text,
    // as the exit status stays 0.
    const double goal = kSlaveTimeoutMs + 1000.0;
    std::fprintf(stderr, "goal: p100 at most SlaveTimeout + 1 s = %.0f ms: %s\n", goal,
                 silent.back() <= goal ? "met" : "NOT met");
    return 0;
}
