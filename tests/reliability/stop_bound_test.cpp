// stop() against slaves that hold the poll thread in every way they can: it returns within one
// response timeout plus a second (on a serial line, plus the longest frame's time), and no request
// goes on the wire after the flag fell except the one in flight. The driver is loaded as a host
// loads it. Test thread only.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/stdout_capture.h"
#include "fault_slave.h"
#include "host_harness.h"
#include "pty_pair.h"
#include "support/config_xml.h"
#include "support/plugin.h"
#include "support/scratch_dir.h"
#include "support/wait.h"
#include "wire_slave.h"

using namespace mbm_test;
using namespace std::chrono_literals;

namespace {

struct StopCase {
    const char* name;
    Fault fault;
    int strings;          // register strings on the one interface
    int registers;        // per string
    int writesPerString;  // queued by the host before stop()
    int slaveTimeoutMs;
    // Room for a loaded machine on top of the promised SlaveTimeout + 1 s.
    std::chrono::milliseconds margin;
    std::chrono::milliseconds lateBy{0};  // how late a Late slave answers
};

// One TCP interface, `strings` register strings of one tag each (handle = string index).
std::string config(const StopCase& c, int port) {
    ConfigXml x;
    x.drv({{"LogLevel", 1}})
        .tcp("line", port, {{"SlaveTimeout", c.slaveTimeoutMs}, {"PollDelay", 0}});
    for (int s = 0; s < c.strings; ++s) {
        x.str("s" + std::to_string(s), "line", {{"StartAddr", 200 * s}, {"No", c.registers}});
    }
    for (int s = 0; s < c.strings; ++s) {
        x.tag("t" + std::to_string(s), 200 * s, "s" + std::to_string(s), {{"Type", "AO"}});
    }
    return x.text();
}

void PrintTo(const StopCase& c, std::ostream* out) {
    *out << c.name;
}

class StopBound : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopBound, StopReturnsWithinOneTimeoutAndSendsNothingNew) {
    const StopCase& c = GetParam();
    FaultSlave slave;
    ScratchDir dir;
    Plugin plugin;
    IDDriver* driver = plugin.create();
    const std::string path = dir.write("stop.xml", config(c, slave.port()));
    std::chrono::milliseconds stopTook{0};
    int requestsAfterStop = -1;
    bool troubleBegan = false;
    {
        QuietStdout quiet;
        if (c.fault == Fault::NoHandshake) slave.set_fault(c.fault);
        driver->start(path);
        if (c.fault == Fault::NoHandshake) {
            std::this_thread::sleep_for(500ms);  // the first connect is under way
            troubleBegan = true;
        } else {
            // The first pass reads healthy, so the writes below meet a working run.
            troubleBegan = wait_until([&] { return slave.request_count() >= 1; }, 10s);
            for (int s = 0; s < c.strings && s < 5; ++s) {
                for (int w = 0; w < c.writesPerString; ++w) write_tag(driver, s, 100 + w);
            }
            slave.set_late_by(c.lateBy);
            slave.set_fault(c.fault);
            const int before = slave.request_count();
            troubleBegan =
                troubleBegan && wait_until([&] { return slave.request_count() > before; }, 10s);
        }
        const auto begin = std::chrono::steady_clock::now();
        driver->stop();
        const auto end = std::chrono::steady_clock::now();
        stopTook = std::chrono::duration_cast<std::chrono::milliseconds>(end - begin);
        requestsAfterStop = 0;
        for (const auto& when : slave.request_times()) {
            if (when > begin) ++requestsAfterStop;
        }
    }
    plugin.destroy(driver);
    EXPECT_TRUE(troubleBegan) << c.name;
    EXPECT_LT(stopTook, std::chrono::milliseconds(c.slaveTimeoutMs + 1000) + c.margin) << c.name;
    // A request that was already on its way when stop() began may arrive just after.
    EXPECT_LE(requestsAfterStop, 1) << c.name;
}

// Before these bounds, stop() took 94 s (100 silent strings), 45 s (queued writes), 116 s
// (trickle), 39 s (handshake) or as long as a flood lasted.
INSTANTIATE_TEST_SUITE_P(
    HostileSlaves, StopBound,
    ::testing::Values(StopCase{"SilentManyStrings", Fault::Silent, 100, 2, 0, 1000, 2000ms},
                      StopCase{"SilentWithQueuedWrites", Fault::Silent, 5, 2, 10, 1000, 2000ms},
                      StopCase{"Trickle", Fault::Trickle, 1, 125, 0, 1000, 2000ms},
                      StopCase{"NoHandshake", Fault::NoHandshake, 3, 2, 0, 5000, 2000ms},
                      StopCase{"Flood", Fault::Flood, 3, 2, 0, 1000, 2000ms},
                      // Answers every request just in time: the write in flight, then no last
                      // write may take another SlaveTimeout (without the cut, about 9 s).
                      StopCase{"SlowWithQueuedWrites", Fault::Late, 1, 2, 8, 5000, 2000ms, 4500ms}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

}  // namespace

// A serial slave that sends its reply a byte every 200 ms, each within libmodbus's byte timeout:
// 255 bytes would hold the read for 51 s. stop() cuts the line once the read has had its response
// timeout, the longest frame's time at 9600 baud and the last writes' budget, and says so.
TEST(SerialStopBound, TrickledReplyIsCutOnceItsAllowanceIsOver) {
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    WireSlave slave(pty.slave_end(), 9600, {1}, false);
    ASSERT_TRUE(slave.ok());
    slave.set_trickle_every(200ms);
    ConfigXml x;
    x.drv({{"LogLevel", 1}})
        .serial("line", pty.master_end(),
                {{"BaudRate", 9600},
                 {"DataBit", 8},
                 {"StopBit", 1},
                 {"ParityBit", "N"},
                 {"SlaveTimeout", 1000},
                 {"PollDelay", 0}})
        .str("s", "line", {{"SlaveID", 1}, {"No", 125}})
        .tag("t", 0, "s", {{"Type", "AO"}});
    ScratchDir dir;
    const std::string path = dir.write("stop.xml", x.text());
    Plugin plugin;
    IDDriver* driver = plugin.create();
    ASSERT_NE(driver, nullptr);
    std::chrono::milliseconds stopTook{0};
    std::string printed;
    {
        StdoutCapture capture;
        driver->start(path);
        const bool trickling = wait_until([&] { return slave.request_count() >= 1; }, 10s);
        std::this_thread::sleep_for(300ms);  // some bytes of the reply are out
        const auto begin = std::chrono::steady_clock::now();
        driver->stop();
        stopTook = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - begin);
        printed = capture.text();
        EXPECT_TRUE(trickling);
    }
    plugin.destroy(driver);
    // 1000 ms response timeout + 266 ms for 256 characters + 500 ms budget, then one byte gap;
    // generous room for a loaded machine on top.
    EXPECT_GE(stopTook, 1500ms);
    EXPECT_LT(stopTook, 1766ms + 200ms + 2000ms);
    EXPECT_NE(printed.find("[line] A transaction was still under way 1766 ms after the run "
                           "stopped (a reply coming too slowly); the line is closed so that the "
                           "stop can end"),
              std::string::npos)
        << printed;
    EXPECT_EQ(slave.request_count(), 1);
}
