// Every write the driver accepts reaches the slave or is reported in the log: across restarts and a
// slave that keeps failing, accepted = carried out by the slave + "Write failed" lines + writes
// counted in the stop report, and nothing is carried out twice. Also: a reply that comes late
// never passes for the answer to the write after it. Test thread plus a writer and a flapper.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "fault_slave.h"
#include "host_harness.h"
#include "support/config_xml.h"
#include "support/plugin.h"
#include "support/scratch_dir.h"
#include "support/wait.h"

using namespace mbm_test;
using namespace std::chrono_literals;

namespace {

constexpr int kStrings = 3;
constexpr int kTagsPerString = 2;

// One TCP interface; strings s0..s2 of 16-bit holding registers at 10 * s; tag handle
// kTagsPerString * s + k holds register 10 * s + k.
std::string config(int port, int slaveTimeoutMs) {
    ConfigXml x;
    x.drv({{"LogLevel", 1}})
        .tcp("line", port, {{"SlaveTimeout", slaveTimeoutMs}, {"PollDelay", 0}});
    for (int s = 0; s < kStrings; ++s) {
        x.str("s" + std::to_string(s), "line", {{"StartAddr", 10 * s}, {"No", 4}});
    }
    for (int s = 0; s < kStrings; ++s) {
        for (int k = 0; k < kTagsPerString; ++k) {
            x.tag("t" + std::to_string(s) + std::to_string(k), 10 * s + k, "s" + std::to_string(s),
                  {{"Type", "AO"}});
        }
    }
    return x.text();
}

struct LogReports {
    int writeFailed = 0;  // "Write failed ..." lines: writes whose own transaction failed
    int notSent = 0;      // writes counted in the stop reports
};

LogReports reports_in(const std::string& path) {
    static const std::regex notSent(
        R"((\d+) accepted writes were not sent before the run stopped)");
    LogReports reports;
    std::ifstream in(path);
    std::string line;
    std::smatch match;
    while (std::getline(in, line)) {
        if (line.find("] Write failed for slave") != std::string::npos) ++reports.writeFailed;
        if (std::regex_search(line, match, notSent)) reports.notSent += std::stoi(match[1]);
    }
    return reports;
}

// Values of the single-register writes the slave carried out; false if one came twice.
bool carried_out(const FaultSlave& slave, int& count) {
    std::set<uint16_t> values;
    count = 0;
    for (const Request& w : slave.writes()) {
        if (w.function != 6 || w.values.size() != 1) continue;
        ++count;
        if (!values.insert(w.values[0]).second) return false;
    }
    return true;
}

// With a healthy slave every accepted write arrives, also those still queued when stop() comes;
// with a flapping one the failed and the unsent ones are reported.
class RestartStorm : public ::testing::TestWithParam<bool> {};

TEST_P(RestartStorm, AcceptedWritesAreDeliveredOrReported) {
    constexpr int kCycles = 12;
    const bool flapping = GetParam();
    FaultSlave slave;
    ScratchDir dir;
    const std::string path = dir.write("writes.xml", config(slave.port(), 1000));
    const std::string output = dir.path() + "/stdout.txt";
    Plugin plugin;
    IDDriver* driver = plugin.create();
    std::atomic<int> accepted{0};
    std::atomic<bool> done{false};
    {
        QuietStdout toFile(output);
        // Each write carries its own value, so the slave's record shows any write twice.
        std::thread writer([&] {
            for (int value = 1; !done.load() && value < 60000; ++value) {
                if (write_tag(driver, value % (kStrings * kTagsPerString), value) == 0) ++accepted;
                std::this_thread::sleep_for(3ms);
            }
        });
        std::thread flapper([&] {
            const Fault faults[] = {Fault::None, Fault::Silent, Fault::None,
                                    Fault::CloseMidRequest};
            for (int turn = 0; flapping && !done.load() && turn < 1000; ++turn) {
                const Fault fault = faults[turn % 4];
                slave.set_fault(fault);
                std::this_thread::sleep_for(fault == Fault::None ? 700ms : 400ms);
            }
            slave.set_fault(Fault::None);
        });
        std::mt19937 random(7);
        for (int cycle = 0; cycle < kCycles; ++cycle) {
            driver->start(path);
            std::this_thread::sleep_for(std::chrono::milliseconds(300 + random() % 900));
            driver->stop();
            std::this_thread::sleep_for(50ms);
        }
        done.store(true);
        writer.join();
        flapper.join();
    }
    plugin.destroy(driver);

    int delivered = 0;
    EXPECT_TRUE(carried_out(slave, delivered)) << "a write reached the slave twice";
    const LogReports reports = reports_in(output);
    std::printf("accepted %d = delivered %d + failed %d + not sent at stop %d\n", accepted.load(),
                delivered, reports.writeFailed, reports.notSent);
    EXPECT_GT(delivered, 0);
    EXPECT_EQ(accepted.load(), delivered + reports.writeFailed + reports.notSent);
    if (!flapping) {
        EXPECT_EQ(accepted.load(), delivered);
    }
}

INSTANTIATE_TEST_SUITE_P(WriteAccounting, RestartStorm, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "FlappingSlave" : "HealthySlave");
                         });

// The slave answers reads just after the response timeout and writes at once. The late reply of
// a read arrives while the next string's write is about to go out: it must be discarded, not taken
// for the write's answer (which made the driver report writes failed that the slave applied).
TEST(WriteAccounting, ALateReplyNeverFailsTheWriteAfterIt) {
    constexpr int kSlaveTimeoutMs = 200;
    constexpr int kWrites = 6;
    FaultSlave slave;
    slave.set_late_by(std::chrono::milliseconds(kSlaveTimeoutMs + 60));
    slave.set_fault(Fault::LateReads);
    ScratchDir dir;
    const std::string path = dir.write("late.xml", config(slave.port(), kSlaveTimeoutMs));
    const std::string output = dir.path() + "/stdout.txt";
    Plugin plugin;
    IDDriver* driver = plugin.create();
    int accepted = 0;
    bool allArrived = false;
    {
        QuietStdout toFile(output);
        driver->start(path);
        for (int w = 1; w <= kWrites; ++w) {
            std::this_thread::sleep_for(700ms);
            accepted += write_tag(driver, kTagsPerString, 1000 + w) == 0;  // a tag of string s1
        }
        allArrived = wait_until(
            [&] {
                int delivered = 0;
                return carried_out(slave, delivered) && delivered == kWrites;
            },
            10s);
        driver->stop();
    }
    plugin.destroy(driver);
    EXPECT_EQ(accepted, kWrites);
    EXPECT_TRUE(allArrived);
    EXPECT_EQ(reports_in(output).writeFailed, 0);
}

}  // namespace
