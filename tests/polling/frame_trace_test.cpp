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
    // register 1 (the slave echoes it) and an exception reply (slave device failure).
    const char* readRequest;
    const char* readReply;
    const char* write;
    const char* exceptionReply;
};

const TraceCase kCases[] = {
    {"tcp", false, true, "00 00 00 00 00 06 01 03 00 00 00 02",
     "00 00 00 00 00 07 01 03 04 12 34 56 78", "00 00 00 00 00 06 01 06 00 01 00 2A",
     "00 00 00 00 00 03 01 83 04"},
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

INSTANTIATE_TEST_SUITE_P(Transports, FrameTrace, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TraceCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
