// The frame trace through the built plug-in, on TCP and on an RTU line: each request and reply as
// it went on the wire, one whole log line each, and the tags and the slave's tables as without it.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "host_harness.h"
#include "support/config_xml.h"
#include "support/plugin.h"
#include "support/pty_pair.h"
#include "support/scratch_dir.h"
#include "support/test_slave.h"
#include "support/wait.h"

using namespace std::chrono_literals;
using mbm_test::QuietStdout;
using mbm_test::read_tag;
using mbm_test::ScratchDir;
using mbm_test::write_tag;

namespace {

struct TraceCase {
    const char* name;
    bool rtu;
    bool trace;
    // The frames expected for: the read of registers 0 and 1, its reply, the write of 42 to
    // register 1 (the slave echoes it) and an exception reply (slave device failure). On TCP
    // without the transaction id, which is checked on its own.
    const char* readRequest;
    const char* readReply;
    const char* write;
    const char* exceptionReply;
};

const TraceCase kCases[] = {
    {"tcp", false, true, "00 00 00 06 01 03 00 00 00 02", "00 00 00 07 01 03 04 12 34 56 78",
     "00 00 00 06 01 06 00 01 00 2A", "00 00 00 03 01 83 04"},
    {"rtu", true, true, "01 03 00 00 00 02 C4 0B", "01 03 04 12 34 56 78 81 07",
     "01 06 00 01 00 2A 59 D5", "01 83 04 40 F3"},
    {"tcp_untraced", false, false, "", "", "", ""},
};

// `endpoint` is the RTU line's device, or the TCP slave's port.
std::string config(const TraceCase& c, const std::string& endpoint) {
    mbm_test::Attributes line{{"SlaveTimeout", 300}, {"PollDelay", 0}};
    if (c.trace) line.set("Trace", "1");
    mbm_test::ConfigXml x;
    x.drv({{"LogLevel", 1}});
    if (c.rtu) {
        x.serial("line", endpoint,
                 mbm_test::Attributes{
                     {"BaudRate", 115200}, {"DataBit", 8}, {"StopBit", 1}, {"ParityBit", "N"}}
                     .set(line));
    } else {
        x.tcp("line", std::stoi(endpoint), line);
    }
    return x.str("regs", "line", {{"No", 2}, {"DataType", 5}})
        .tag("r0", 0, "regs", {{"Type", "AO"}})
        .tag("r1", 1, "regs", {{"Type", "AO"}})
        .text();
}

class FrameTrace : public ::testing::TestWithParam<TraceCase> {};

TEST_P(FrameTrace, ShowsEveryFrameAsItWentOnTheWire) {
    const TraceCase& c = GetParam();
    std::unique_ptr<mbm_test::PtyPair> pty;
    std::unique_ptr<mbm_test::TestSlave> slave;
    std::string endpoint;
    if (c.rtu) {
        pty = std::make_unique<mbm_test::PtyPair>();
        if (!pty->ok()) GTEST_SKIP() << "no pseudo-terminal pair (socat)";
        slave = mbm_test::TestSlave::rtu(pty->slave_end(), 1);
        endpoint = pty->master_end();
    } else {
        slave = mbm_test::TestSlave::tcp(1);
        endpoint = std::to_string(slave->port());
    }
    slave->set_registers(0, {0x1234, 0x5678});
    ScratchDir dir;
    const std::string path = dir.write("trace.xml", config(c, endpoint));
    const std::string output = dir.path() + "/stdout.txt";
    mbm_test::Plugin plugin;
    IDDriver* driver = plugin.create();
    bool readGood = false;
    bool written = false;
    bool failed = false;
    {
        QuietStdout toFile(output);
        driver->start(path);
        readGood = mbm_test::wait_until(
            [&] {
                const mbm_test::TagView tag = read_tag(driver, 0);
                return tag.timestamp != 0 && tag.quality == 0;
            },
            10s);
        write_tag(driver, 1, 42);
        written = mbm_test::wait_until([&] { return slave->holding_register(1) == 42; }, 10s);
        slave->set_fault(mbm_test::Fault::Exception);
        failed =
            mbm_test::wait_until([&] { return (read_tag(driver, 0).quality & 0x40) != 0; }, 10s);
        slave->set_fault(mbm_test::Fault::Silent);
        const int before = slave->request_count();
        slave->wait_for_requests(before + 2, 10s);
        driver->stop();
    }
    plugin.destroy(driver);
    EXPECT_TRUE(readGood);
    EXPECT_TRUE(written);
    EXPECT_TRUE(failed);

    std::vector<std::string> trace;
    std::ifstream in(output);
    for (std::string line; std::getline(in, line);) {
        if (line.find("] Trace ") == std::string::npos) continue;
        // A whole line of the log: its own prefix, the interface, one frame.
        EXPECT_EQ(line.rfind("[", 0), 0u) << line;
        EXPECT_NE(line.find("[ModbusMasterDriver] [INFO]"), std::string::npos) << line;
        trace.push_back(line.substr(line.find("[line] Trace ")));
    }
    // On TCP each request carries an id of its own, one more than the request before, and its
    // reply the same; the frames are compared without it.
    if (!c.rtu) {
        long lastRequest = 0;
        for (std::string& line : trace) {
            const bool request = line.rfind("[line] Trace TX: ", 0) == 0;
            if (!request && line.rfind("[line] Trace RX: ", 0) != 0) continue;
            const std::size_t frame = line.find(": ") + 2;
            const long id =
                std::stol(line.substr(frame, 2) + line.substr(frame + 3, 2), nullptr, 16);
            if (request) {
                EXPECT_EQ(id, lastRequest + 1) << line;
                lastRequest = id;
            } else {
                EXPECT_EQ(id, lastRequest) << line;
            }
            line.erase(frame, 6);
        }
    }
    if (!c.trace) {
        EXPECT_TRUE(trace.empty()) << trace.front();
        return;
    }
    const auto count = [&](const std::string& expected) {
        int n = 0;
        for (const std::string& line : trace) n += line == expected;
        return n;
    };
    EXPECT_GE(count(std::string("[line] Trace TX: ") + c.readRequest), 3);
    EXPECT_GE(count(std::string("[line] Trace RX: ") + c.readReply), 1);
    EXPECT_EQ(count(std::string("[line] Trace TX: ") + c.write), 1);
    EXPECT_EQ(count(std::string("[line] Trace RX: ") + c.write), 1);
    EXPECT_GE(count(std::string("[line] Trace RX: ") + c.exceptionReply), 1);
    EXPECT_GE(count("[line] Trace RX none: Connection timed out"), 1);
    // Every request has its outcome right after it.
    for (std::size_t i = 0; i < trace.size(); ++i) {
        const bool request = trace[i].rfind("[line] Trace TX: ", 0) == 0;
        EXPECT_EQ(request, i % 2 == 0) << trace[i];
    }
}

// A TCP slave that answers every request after the timeout: each late reply reaches the driver
// while it waits for the next request's, a read of the same shape on another block. With the
// trace on as without it, no read passes a late reply off as its own.
TEST(FrameTraceLateReplies, NoReadTakesTheReplyOfAnEarlierRequest) {
    for (const bool trace : {true, false}) {
        auto slave = mbm_test::TestSlave::tcp(1);
        ASSERT_TRUE(slave);
        slave->set_registers(0, {0xAAAA});
        slave->set_registers(100, {0xBBBB});
        slave->set_late_by(450ms);
        slave->set_fault(mbm_test::Fault::Late);
        mbm_test::Attributes line{
            {"SlaveTimeout", 300}, {"PollDelay", 0}, {"SlavePause", 0}, {"PassPause", 0}};
        if (trace) line.set("Trace", "1");
        mbm_test::ConfigXml x;
        x.drv({{"LogLevel", 1}}).tcp("line", slave->port(), line);
        x.str("a", "line", {{"StartAddr", 0}, {"No", 1}, {"DataType", 5}})
            .str("b", "line", {{"StartAddr", 100}, {"No", 1}, {"DataType", 5}})
            .tag("a0", 0, "a", {{"Type", "AO"}})
            .tag("b0", 100, "b", {{"Type", "AO"}});
        ScratchDir dir;
        const std::string path = dir.write("late.xml", x.text());
        mbm_test::Plugin plugin;
        IDDriver* driver = plugin.create();
        bool anyGood = false;
        {
            QuietStdout quiet;
            driver->start(path);
            slave->wait_for_requests(8, 15s);
            for (int handle = 0; handle < 2; ++handle) {
                anyGood = anyGood || read_tag(driver, handle).timestamp != 0;
            }
            driver->stop();
        }
        plugin.destroy(driver);
        EXPECT_GE(slave->request_count(), 8) << (trace ? "traced" : "untraced");
        EXPECT_FALSE(anyGood) << (trace ? "traced" : "untraced");
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, FrameTrace, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TraceCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
