// `mbm-host simulate --pty` as a real RTU line: frames for absent units cost the present units
// nothing, and one line can carry several simulated units. One test thread; fresh ptys only.
#include <gtest/gtest.h>

#include <algorithm>

#include "live_fixture.h"
#include "sim_slave.h"

namespace {

using tooltest::row_of;

std::string line_config(const std::string& link, const std::vector<int>& slaves) {
    mbm_test::ConfigXml x;
    x.drv({{"LogLevel", 4}, {"FileLogging", 0}})
        .serial("line", link,
                {{"BaudRate", 19200},
                 {"DataBit", 8},
                 {"StopBit", 1},
                 {"SlaveTimeout", 200},
                 {"PollDelay", 0}});
    for (const int id : slaves) {
        const std::string name = "u" + std::to_string(id);
        x.str(name, "line", {{"SlaveID", id}, {"StartAddr", 4}});
        x.tag(name, 4, name, {{"Init", 0}, {"Quality", 0}, {"Retain", 0}});
    }
    return x.text();
}

struct LineCase {
    const char* name;
    const char* units;         // --unit of the simulator
    std::vector<int> slaves;   // strings of the driver, in this order on the line
    std::vector<int> present;  // the ones whose tag must read 4321, good
};

const LineCase kLines[] = {
    {"absent unit polled first", "3", {9, 3}, {3}},
    {"absent units around the present one", "3", {9, 3, 10}, {3}},
    {"two units on one line, one absent", "3,7", {3, 9, 7}, {3, 7}},
};

class RtuLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(RtuLine, PresentUnitsAnswerEveryPass) {
    const LineCase& c = GetParam();
    mbm_test::ScratchDir dir;
    const std::string link = dir.path() + "/ttySIM";
    tooltest::ToolProcess slave({"simulate", "--pty", link, "--unit", c.units, "--values",
                                 dir.write("v.txt", "holding 4 4321\n")});
    ASSERT_TRUE(slave.wait_for_output("serving RTU unit", 10000)) << slave.err();
    const std::string config = dir.write("rtu.xml", line_config(link, c.slaves));
    // Two snapshots in a row: the pass after an absent unit's timeout must be good as well.
    for (int round = 0; round < 2; ++round) {
        const auto result = tooltest::run_tool({"run", config, "--once"});
        EXPECT_EQ(result.status, c.present.size() == c.slaves.size() ? 0 : 1) << result.err;
        for (const int id : c.slaves) {
            const auto row = row_of(result.out, "u" + std::to_string(id));
            ASSERT_GE(row.size(), 4u) << result.out;
            const bool present =
                std::find(c.present.begin(), c.present.end(), id) != c.present.end();
            EXPECT_EQ(row[3], present ? "good" : "bad") << "unit " << id << "\n" << result.out;
            if (present) {
                EXPECT_EQ(row[2], "4321") << "unit " << id;
            }
        }
    }
    slave.signal(SIGTERM);
    EXPECT_EQ(slave.wait(5000), 0);
}

INSTANTIATE_TEST_SUITE_P(Lines, RtuLine, ::testing::ValuesIn(kLines),
                         [](const ::testing::TestParamInfo<LineCase>& info) {
                             std::string name = info.param.name;
                             for (char& ch : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             }
                             return name;
                         });

TEST(RtuFrames, LengthsAndChecksumsFollowTheProtocol) {
    // Read holding registers of unit 1 from 0, 10 registers: the textbook frame 01 03 00 00 00 0A
    // with CRC C5 CD.
    const uint8_t read[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD};
    EXPECT_EQ(host::rtu_crc(read, 6), 0xCDC5);
    EXPECT_EQ(host::rtu_request_length(read, 1), 0);
    EXPECT_EQ(host::rtu_request_length(read, 2), 8);
    const uint8_t writeMany[] = {0x01, 0x10, 0x00, 0x01, 0x00, 0x02, 0x04};
    EXPECT_EQ(host::rtu_request_length(writeMany, 6), 0);  // byte count not yet in
    EXPECT_EQ(host::rtu_request_length(writeMany, 7), 9 + 4);
    const uint8_t other[] = {0x01, 0x2B};
    EXPECT_EQ(host::rtu_request_length(other, 2), -1);  // only the silence tells
}

}  // namespace
