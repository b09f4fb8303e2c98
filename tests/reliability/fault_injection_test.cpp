// The driver, loaded as a host loads it, against a slave that misbehaves in each way it can:
// the tags it feeds go bad, a healthy slave's tags stay good, the host is never made to wait, and
// everything recovers once the slave behaves. Test thread plus the hammer's host threads.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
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

constexpr int kSlaveTimeoutMs = 300;
constexpr uint8_t kReadFailureBit = 0x40;
// Far above any bookkeeping the host's calls may wait for, far below one response timeout plus
// the pauses of a pass: a host call that waited for traffic or a pause would exceed it.
constexpr auto kHostCallBound = std::chrono::microseconds(250'000);

// Tag handles, in the order of the configuration below.
enum Handle : int { kFaulty0, kFaulty3, kFaultyWrite, kHealthy0, kLinkFaulty };

std::string config(int faultyPort, int healthyPort, int slaveTimeoutMs) {
    const Attributes line{{"SlaveTimeout", slaveTimeoutMs}, {"PollDelay", 0}};
    return ConfigXml()
        .drv({{"LogLevel", 3}})
        .tcp("faulty", faultyPort, line)
        .tcp("healthy", healthyPort, line)
        .str("f-read", "faulty", {{"No", 4}})
        .str("f-write", "faulty", {{"StartAddr", 100}, {"No", 2}, {"DataType", 9}})
        .str("h-read", "healthy", {{"No", 2}})
        .sys_config()
        .tag("f0", 0, "f-read", {{"Init", -1}})
        .tag("f3", 3, "f-read", {{"Init", -3}})
        .tag("fw", 100, "f-write", {{"Type", "AO"}})
        .tag("h0", 0, "h-read", {{"Init", -1}})
        .sys_tag("faulty")
        .text();
}

bool good_with(IDDriver* driver, int handle, double value) {
    const TagView t = read_tag(driver, handle);
    return t.result == 0 && t.quality == 0 && t.value == value;
}

bool marked_failed(IDDriver* driver, int handle, double init) {
    const TagView t = read_tag(driver, handle);
    return t.result == 0 && (t.quality & kReadFailureBit) != 0 && t.value == init;
}

// The 32-bit signed ABCD write of `value` at address 100, as the slave recorded it.
bool slave_got_write(const FaultSlave& slave, int32_t value) {
    const auto bits = static_cast<uint32_t>(value);
    for (const Request& w : slave.writes()) {
        if (w.function == 16 && w.address == 100 && w.values.size() == 2 &&
            w.values[0] == (bits >> 16) && w.values[1] == (bits & 0xFFFF))
            return true;
    }
    return false;
}

class FaultInjection : public ::testing::TestWithParam<Fault> {
  protected:
    void SetUp() override {
        faulty_.set_register(0, 11);
        faulty_.set_register(3, 13);
        healthy_.set_register(0, 21);
        faulty_.set_late_by(std::chrono::milliseconds(3 * kSlaveTimeoutMs));
        driver_ = plugin_.create();
    }
    void TearDown() override { plugin_.destroy(driver_); }

    FaultSlave faulty_;
    FaultSlave healthy_;
    ScratchDir dir_;
    Plugin plugin_;
    IDDriver* driver_ = nullptr;
};

// Every phase is recorded and asserted after standard output is back (the driver's lines go to
// /dev/null meanwhile).
TEST_P(FaultInjection, TagsGoBadHostNeverWaitsAndAllRecovers) {
    const Fault fault = GetParam();
    const std::string path =
        dir_.write("faults.xml", config(faulty_.port(), healthy_.port(), kSlaveTimeoutMs));
    std::vector<std::string> failures;
    auto check = [&failures](bool held, const char* what) {
        if (!held) failures.push_back(what);
        return held;
    };
    std::chrono::microseconds slowest{0};
    int64_t badResults = 0;
    {
        QuietStdout quiet;
        driver_->start(path);
        const bool up = check(wait_until(
                                  [&] {
                                      return good_with(driver_, kFaulty0, 11) &&
                                             good_with(driver_, kHealthy0, 21);
                                  },
                                  10s),
                              "tags never became good before the fault");
        HostHammer hammer(driver_, 4, {kFaulty0, kFaulty3, kFaultyWrite, kHealthy0, kLinkFaulty},
                          {kFaultyWrite});
        if (up) {
            const int acceptedBefore = faulty_.accepted_connections();
            faulty_.set_fault(fault);
            check(wait_until(
                      [&] {
                          return marked_failed(driver_, kFaulty0, -1) &&
                                 marked_failed(driver_, kFaulty3, -3);
                      },
                      10s),
                  "the faulty slave's tags were not marked failed");
            // The other interface's poll thread is not held up by this one's trouble.
            const int64_t stamp = read_tag(driver_, kHealthy0).timestamp;
            check(wait_until([&] { return read_tag(driver_, kHealthy0).timestamp > stamp; }, 5s) &&
                      good_with(driver_, kHealthy0, 21),
                  "the healthy slave's tag stopped updating");
            if (fault != Fault::Refuse) {
                // Five failures in a row reconnect; the reconnect reaches this slave.
                check(wait_until([&] { return faulty_.accepted_connections() > acceptedBefore; },
                                 15s),
                      "no reconnect during the fault");
            } else {
                check(wait_until([&] { return read_tag(driver_, kLinkFaulty).value == 0.0; }, 10s),
                      "the link tag never showed the refused interface down");
            }
            faulty_.set_fault(Fault::None);
            faulty_.set_register(0, 12);
            check(wait_until(
                      [&] {
                          return good_with(driver_, kFaulty0, 12) &&
                                 good_with(driver_, kFaulty3, 13);
                      },
                      20s),
                  "the faulty slave's tags did not recover");
            check(wait_until([&] { return read_tag(driver_, kLinkFaulty).value == 1.0; }, 10s),
                  "the link tag did not come back up");
        }
        hammer.stop();
        slowest = hammer.slowest_call();
        badResults = hammer.bad_results();
        if (up) {
            // Writes reach the slave again: a value the hammer never wrote, queued as soon as
            // the poll thread has drained what the hammer left queued.
            faulty_.take_writes();
            check(wait_until([&] { return write_tag(driver_, kFaultyWrite, -123456) == 0; }, 10s),
                  "write refused after recovery");
            check(wait_until([&] { return slave_got_write(faulty_, -123456); }, 10s),
                  "a write queued after recovery never reached the slave");
        }
        driver_->stop();
    }
    std::printf("%s: slowest host call %lld us\n", fault_name(fault),
                static_cast<long long>(slowest.count()));
    for (const std::string& failure : failures)
        ADD_FAILURE() << fault_name(fault) << ": " << failure;
    EXPECT_LT(slowest, kHostCallBound) << "a host call waited " << slowest.count() << " us";
    EXPECT_EQ(badResults, 0);
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultInjection,
                         ::testing::Values(Fault::Silent, Fault::Late, Fault::Exception,
                                           Fault::WrongTransactionId, Fault::Truncated,
                                           Fault::Garbage, Fault::CloseMidRequest, Fault::Refuse),
                         [](const ::testing::TestParamInfo<Fault>& info) {
                             return std::string(fault_name(info.param));
                         });

// stop() while the slave keeps the poll thread in long response timeouts and reconnects: the
// host gets its stop back within a bound set by one timeout, not by the slave's silence.
TEST(FaultStop, StopWhileTheSlaveIsSilentReturnsWithinOneTimeout) {
    constexpr int kLongTimeoutMs = 1000;
    FaultSlave faulty;
    FaultSlave healthy;
    ScratchDir dir;
    Plugin plugin;
    IDDriver* driver = plugin.create();
    const std::string path =
        dir.write("silent.xml", config(faulty.port(), healthy.port(), kLongTimeoutMs));
    std::chrono::milliseconds stopTook{0};
    bool sawFailure = false;
    {
        QuietStdout quiet;
        faulty.set_fault(Fault::Silent);
        driver->start(path);
        sawFailure = wait_until([&] { return marked_failed(driver, kFaulty0, -1); }, 10s);
        const auto begin = std::chrono::steady_clock::now();
        driver->stop();
        stopTook = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - begin);
    }
    plugin.destroy(driver);
    EXPECT_TRUE(sawFailure);
    // One response timeout in flight, plus generous room for a loaded machine.
    EXPECT_LT(stopTook.count(), kLongTimeoutMs + 3000);
}

}  // namespace
