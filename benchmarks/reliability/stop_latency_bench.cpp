// Bench program: the distribution of stop() latency while a silent slave holds the poll thread of
// an interface with 100 strings, beside the same run against a healthy slave. Main thread only.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fault_slave.h"
#include "host_harness.h"
#include "support/plugin.h"
#include "support/scratch_dir.h"
#include "support/wait.h"

using namespace mbm_reliability;
using namespace mbm_test;
using namespace std::chrono_literals;

namespace {

constexpr int kStrings = 100;
constexpr int kSlaveTimeoutMs = 1000;

std::string config(int port) {
    std::ostringstream xml;
    xml << "<?xml version=\"1.0\"?>\n<Options>\n  <Drv LogLevel=\"1\"/>\n  <tcp>\n"
        << "    <interface Name=\"line\" IP=\"127.0.0.1\" Port=\"" << port << "\" SlaveTimeout=\""
        << kSlaveTimeoutMs << "\" PollDelay=\"0\"/>\n  </tcp>\n  <modbusStr>\n";
    for (int s = 0; s < kStrings; ++s) {
        xml << "    <str Name=\"s" << s << "\" SlaveID=\"1\" FunctionCode=\"3\" StartAddr=\""
            << 2 * s << "\" No=\"2\" InterfaceName=\"line\" DataType=\"4\" Enable=\"1\"/>\n";
    }
    xml << "  </modbusStr>\n  <Tags>\n";
    for (int s = 0; s < kStrings; ++s) {
        xml << "    <Tag Name=\"t" << s << "\" Type=\"AI\" Address=\"" << 2 * s
            << "\" ModbusStr=\"s" << s << "\"/>\n";
    }
    xml << "  </Tags>\n</Options>\n";
    return xml.str();
}

// stop() latencies in milliseconds, one per cycle, each stop at a random moment of the run.
std::vector<double> stop_latencies(Fault fault, int cycles) {
    FaultSlave slave;
    slave.set_fault(fault);
    ScratchDir dir;
    const std::string path = dir.write("stop.xml", config(slave.port()));
    Plugin plugin;
    IDDriver* driver = plugin.create();
    std::mt19937 random(11);
    std::vector<double> latencies;
    {
        QuietStdout quiet;
        for (int cycle = 0; cycle < cycles; ++cycle) {
            driver->start(path);
            std::this_thread::sleep_for(std::chrono::milliseconds(200 + random() % 2500));
            const auto begin = std::chrono::steady_clock::now();
            driver->stop();
            latencies.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin)
                    .count());
        }
    }
    plugin.destroy(driver);
    std::sort(latencies.begin(), latencies.end());
    return latencies;
}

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
    const int cycles = argc > 1 ? std::max(2, std::atoi(argv[1])) : 20;
    const std::vector<double> healthy = stop_latencies(Fault::None, cycles);
    const std::vector<double> silent = stop_latencies(Fault::Silent, cycles);
    print("healthy", healthy);
    print("silent", silent);
    const double goal = kSlaveTimeoutMs + 1000.0;
    std::fprintf(stderr, "goal: p100 at most SlaveTimeout + 1 s = %.0f ms: %s\n", goal,
                 silent.back() <= goal ? "met" : "NOT met");
    return 0;
}
