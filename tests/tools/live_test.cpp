// mbm-host against live slaves (`simulate` children, the demo's own): run --once, write, demo.
// One test thread; every slave listens on a free loopback port or a fresh pty.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "live_fixture.h"

namespace {

using mbm_test::free_tcp_port;
using tooltest::AgainstSimulator;
using tooltest::live_config;
using tooltest::row_of;

TEST_F(AgainstSimulator, RunOnceShowsTheSlavesValuesInTheFirstSnapshot) {
    const auto result = tooltest::run_tool({"run", config_, "--once"});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    const struct {
        const char* name;
        const char* value;
    } expected[] = {{"counter", "1234"}, {"energy", "305419896"}, {"target", "-7"},
                    {"volts", "3.5"},    {"relay", "1"},          {"raw", "0"}};
    for (const auto& e : expected) {
        const auto row = row_of(result.out, e.name);
        ASSERT_FALSE(row.empty()) << e.name << "\n" << result.out;
        EXPECT_EQ(row[2], e.value) << e.name;
        EXPECT_EQ(row[3], "good") << e.name;
    }
    EXPECT_NE(result.out.find("link a: up"), std::string::npos) << result.out;
}

TEST_F(AgainstSimulator, SimulatorRereadsItsValuesFileWhenItChanges) {
    dir_.write("v.txt", "holding 0 999\n");
    ASSERT_TRUE(simulator_->process().wait_for_output("values reloaded", 5000))
        << simulator_->process().out() << simulator_->process().err();
    const auto result = tooltest::run_tool({"run", config_, "--once"});
    ASSERT_EQ(result.status, 0) << result.err;
    const auto row = row_of(result.out, "counter");
    ASSERT_FALSE(row.empty()) << result.out;
    EXPECT_EQ(row[2], "999");
}

TEST_F(AgainstSimulator, RunOnceJsonGivesOneObjectPerSnapshot) {
    const auto result = tooltest::run_tool({"run", config_, "--once", "--json"});
    ASSERT_EQ(result.status, 0) << result.err;
    std::istringstream lines(result.out);
    std::vector<std::string> objects;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line[0] == '{') objects.push_back(line);
    }
    ASSERT_EQ(objects.size(), 1u) << result.out;
    EXPECT_NE(objects[0].find("{\"handle\":0,\"name\":\"counter\",\"value\":1234,\"quality\":0,"
                              "\"good\":true"),
              std::string::npos)
        << objects[0];
    EXPECT_NE(objects[0].find("{\"interface\":\"a\",\"up\":true,\"live\":true}"), std::string::npos)
        << objects[0];
}

// Every line of standard output, and whether each one is a JSON object.
std::vector<std::string> lines_of(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST_F(AgainstSimulator, JsonOutputCarriesOnlyJsonAndTheDriverSpeaksOnStandardError) {
    tooltest::ToolProcess live({"run", config_, "--json"});
    ASSERT_TRUE(live.wait_for_output("}\n{", 10000)) << live.out() << live.err();
    live.signal(SIGINT);
    EXPECT_EQ(live.wait(10000), 0) << live.err();
    const auto lines = lines_of(live.out());
    ASSERT_GE(lines.size(), 2u);
    for (const std::string& line : lines) {
        EXPECT_TRUE(line.size() > 2 && line.front() == '{' && line.back() == '}') << line;
    }
    EXPECT_NE(live.err().find("[Modbus Master Driver] ModbusMaster  Driver started"),
              std::string::npos)
        << live.err();
    EXPECT_NE(live.err().find("[Modbus Master Driver] TcpServerDriver stopped Final"),
              std::string::npos)
        << live.err();
}

TEST_F(AgainstSimulator, RunOnceWaitsForTheLinkTagsAndPassesWhenAllIsGood) {
    const auto result = tooltest::run_tool({"run", config_, "--once", "--json"});
    ASSERT_EQ(result.status, 0) << result.err;
    const auto lines = lines_of(result.out);
    ASSERT_EQ(lines.size(), 1u) << result.out;
    EXPECT_NE(lines[0].find("{\"interface\":\"a\",\"up\":true,\"live\":true}"), std::string::npos)
        << lines[0];
}

TEST_F(AgainstSimulator, RunOnceWaitsForLinkTagsRefreshedAfterTheLastRead) {
    // The poll thread sets the link tags where the "SYSConfig" string stands, after the last
    // read's PollDelay: every data tag is read a good while before the link tags change.
    const mbm_test::Attributes unread{{"Init", 0}, {"Quality", 0}, {"Retain", 0}};
    const std::string config = dir_.write(
        "late.xml", mbm_test::ConfigXml()
                        .drv({{"LogLevel", 4}, {"FileLogging", 0}})
                        .tcp("a", simulator_->port(), {{"SlaveTimeout", 300}, {"PollDelay", 400}})
                        .str("words", "a", {{"No", 2}, {"InterfaceType", "TCP"}})
                        .sys_config()
                        .tag("counter", 0, "words", unread)
                        .tag("a", 0, "SYSConfig", unread)
                        .text());
    const auto result = tooltest::run_tool({"run", config, "--once", "--json"});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("{\"interface\":\"a\",\"up\":true,\"live\":true}"), std::string::npos)
        << result.out;
}

// A file saved in Latin-1 names a tag with a lone byte above 0x7F: the JSON stays valid UTF-8,
// the byte written as its character, while real UTF-8 passes unchanged.
TEST_F(AgainstSimulator, RunJsonStaysValidUtf8WhateverTheNamesBytes) {
    const std::string latin1 =
        "temp\xb0"
        "C";
    const std::string utf8 =
        "temp\xc2\xb0"
        "F";
    const std::string config = dir_.write(
        "names.xml", mbm_test::ConfigXml()
                         .drv({{"LogLevel", 4}, {"FileLogging", 0}})
                         .tcp("a", simulator_->port(), {{"SlaveTimeout", 300}, {"PollDelay", 0}})
                         .str("words", "a", {{"No", 2}, {"InterfaceType", "TCP"}})
                         .tag(latin1, 0, "words", {{"Type", "AO"}})
                         .tag(utf8, 1, "words", {{"Type", "AO"}})
                         .text());
    const auto result = tooltest::run_tool({"run", config, "--once", "--json"});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("\"temp\\u00b0C\""), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("\"" + utf8 + "\""), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find(latin1), std::string::npos) << result.out;
}

TEST_F(AgainstSimulator, WriteReachesTheSlaveAndReadsBack) {
    const struct {
        const char* tag;
        const char* value;
        const char* onTheWire;  // what the simulator reports receiving
        const char* heldNow;
    } cases[] = {
        {"target", "305419896", "write fc=16 addr=20 values=4660,22136", "holds 305419896 "},
        {"relay", "0", "write fc=5 addr=2 values=0", "holds 0 "},
        // DataType 4 writes the bytes exchanged and reads them unchanged.
        {"counter", "4660", "write fc=6 addr=0 values=13330", "holds 13330 "},
    };
    for (const auto& c : cases) {
        const auto result = tooltest::run_tool({"write", config_, c.tag, c.value});
        EXPECT_EQ(result.status, 0) << c.tag << "\n" << result.out << result.err;
        EXPECT_NE(result.out.find(std::string("the slave now ") + c.heldNow), std::string::npos)
            << c.tag << "\n"
            << result.out;
        EXPECT_TRUE(simulator_->process().wait_for_output(c.onTheWire, 2000))
            << c.tag << "\n"
            << simulator_->process().out();
    }
}

TEST_F(AgainstSimulator, WriteExplainsALayoutThatReadsBackDifferently) {
    const auto result = tooltest::run_tool({"write", config_, "0", "4660"});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("note: DataType code 4 writes the two bytes exchanged, reads them "
                              "unchanged"),
              std::string::npos)
        << result.out;
}

TEST_F(AgainstSimulator, WriteRefusedByTheDriverIsAFailure) {
    const auto result = tooltest::run_tool({"write", config_, "raw", "5"});
    EXPECT_EQ(result.status, 1) << result.out;
    EXPECT_NE(result.err.find("the driver refused the write to tag 5 (raw): DataType code 0"),
              std::string::npos)
        << result.err;
}

TEST(RunWithoutSlave, FirstSnapshotShowsTheReadFailureAndFails) {
    mbm_test::ScratchDir dir;
    const std::string config = dir.write("dead.xml", live_config(free_tcp_port()));
    const auto result = tooltest::run_tool({"run", config, "--once"});
    ASSERT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_NE(result.err.find("mbm-host: 6 polled tags are bad, 1 link is down"), std::string::npos)
        << result.err;
    const auto row = row_of(result.out, "counter");
    ASSERT_GE(row.size(), 5u) << result.out;
    EXPECT_EQ(row[3] + " " + row[4], "bad 0x40") << result.out;
}

TEST(SimulateOnPty, ServesRtuToASerialInterface) {
    mbm_test::ScratchDir dir;
    const std::string link = dir.path() + "/ttySIM";
    tooltest::ToolProcess slave({"simulate", "--pty", link, "--unit", "3", "--values",
                                 dir.write("v.txt", "holding 4 4321\n")});
    ASSERT_TRUE(slave.wait_for_output("serving RTU unit 3 on /dev/pts/", 10000)) << slave.err();
    const std::string config = mbm_test::ConfigXml()
                                   .drv({{"LogLevel", 4}, {"FileLogging", 0}})
                                   .serial("line", link,
                                           {{"BaudRate", 19200},
                                            {"DataBit", 8},
                                            {"StopBit", 1},
                                            {"SlaveTimeout", 300},
                                            {"PollDelay", 0}})
                                   .str("w", "line", {{"SlaveID", 3}, {"StartAddr", 4}})
                                   .tag("w4", 4, "w", {{"Init", 0}, {"Quality", 0}, {"Retain", 0}})
                                   .text();
    const auto result = tooltest::run_tool({"run", dir.write("rtu.xml", config), "--once"});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    const auto row = row_of(result.out, "w4");
    ASSERT_GE(row.size(), 4u) << result.out;
    EXPECT_EQ(row[2], "4321");
    EXPECT_EQ(row[3], "good");
    slave.signal(SIGTERM);
    EXPECT_EQ(slave.wait(5000), 0);
}

TEST(Demo, OnceShowsEveryTagGoodAndBothLinksUp) {
    const auto result = tooltest::run_tool({"demo", "--once"});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    for (const char* name : {"counter", "relay_1", "temperature_dC", "energy_Wh_abcd",
                             "energy_Wh_cdab", "power_W_dcba", "voltage_L1_abcd",
                             "frequency_Hz_cdab", "current_A_badc", "current_A_dcba"}) {
        const auto row = row_of(result.out, name);
        ASSERT_FALSE(row.empty()) << name << "\n" << result.out;
        EXPECT_EQ(row[3], "good") << name << "\n" << result.out;
    }
    // The same reading in two byte orders decodes to about the same number (the strings are
    // read a moment apart while the values move); a wrong order would be far off.
    auto value = [&](const char* name) { return std::stod(row_of(result.out, name)[2]); };
    EXPECT_NEAR(value("energy_Wh_abcd"), value("energy_Wh_cdab"), 100);
    EXPECT_NEAR(value("current_A_badc"), value("current_A_dcba"), 0.5);
    EXPECT_NEAR(value("voltage_L1_abcd"), 230, 2);
    EXPECT_NEAR(value("frequency_Hz_cdab"), 50, 0.1);
    EXPECT_NE(result.out.find("link demo-io: up"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("link demo-meter: up"), std::string::npos) << result.out;
}

TEST(Demo, ShowsLiveValuesAndStopsCleanlyOnCtrlC) {
    const auto started = std::chrono::steady_clock::now();
    tooltest::ToolProcess demo({});  // no command: the demo
    ASSERT_TRUE(demo.wait_for_output("link demo-meter: up", 15000)) << demo.out() << demo.err();
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started);
    std::printf("first live snapshot after %.2f s\n", seconds.count());
    demo.signal(SIGINT);
    EXPECT_EQ(demo.wait(15000), 0) << demo.err();
    EXPECT_NE(demo.out().find("[Modbus Master Driver] TcpServerDriver stopped Final"),
              std::string::npos)
        << demo.out();
}

TEST(Demo, OnATerminalRedrawsInPlaceInColourAndGivesTheScreenBack) {
    tooltest::TerminalProcess demo({"demo"});
    // The table is pinned above a scrolling region for the driver's log (rows 26 to 40 when the
    // table takes 25 rows, the two interfaces' counters included), and each frame is drawn from
    // the top with the log's cursor saved.
    ASSERT_TRUE(demo.wait_for_output("\033[26;40r", 10000)) << demo.out();
    ASSERT_TRUE(demo.wait_for_output("link demo-meter: \033[32mup\033[0m", 10000)) << demo.out();
    EXPECT_NE(demo.out().find("\0337\033[H"), std::string::npos);
    EXPECT_NE(demo.out().find("\033[32mgood"), std::string::npos);
    demo.signal(SIGINT);
    EXPECT_EQ(demo.wait(15000), 0);
    // The scrolling region is reset before the driver's stop line.
    const std::string& out = demo.out();
    const std::size_t reset = out.rfind("\033[r");
    ASSERT_NE(reset, std::string::npos);
    EXPECT_LT(reset, out.find("TcpServerDriver stopped Final"));
}

TEST(Demo, OnASmallTerminalTheTableFitsAndCountsTheRowsLeftOut) {
    // 12 rows of 80 columns: 9 for the table (8 lines and the rule), 3 for the driver's log.
    tooltest::TerminalProcess demo({"demo"}, 12, 80);
    ASSERT_TRUE(demo.wait_for_output("\033[10;12r", 10000)) << demo.out();
    ASSERT_TRUE(demo.wait_for_output("more tags; use --json or a larger window", 10000))
        << demo.out();
    demo.signal(SIGINT);
    EXPECT_EQ(demo.wait(15000), 0);
    const std::string& out = demo.out();
    // The table is drawn in place from the top every time, never by clearing a scrolled screen.
    EXPECT_EQ(out.find("\033[H\033[2J"), std::string::npos);
    EXPECT_NE(out.find("\0337\033[H"), std::string::npos);
    // The heading, 2 links, the 2 interfaces' counters and the column names take 6 of the 8
    // lines, 1 of the demo's 18 tags the next one, and the summary counts the other 17.
    EXPECT_NE(out.find("... 17 more tags;"), std::string::npos) << out;
}

}  // namespace
