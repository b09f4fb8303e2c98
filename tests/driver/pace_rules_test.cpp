// The line timing rules against the line libmodbus really sets up: speeds it does not know run at
// 9600, data bits outside 5 to 8 as 8, any StopBit but 1 as 2. Pure functions; test thread only.
#include "driver/pace_rules.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

struct LineCase {
    const char* name;
    int32_t baud;
    int32_t dataBits;
    int32_t stopBits;
    char parity;
    int bitsPerCharacter;
    int64_t silenceUs;       // 3.5 characters, rounded up; 1750 above 19200 baud
    int64_t longestFrameUs;  // 256 characters, rounded up
};

// Expected figures worked out by hand: 35 tenths of a character x bits x 1e6 / 10 / baud, and
// 256 x bits x 1e6 / baud.
const LineCase kLines[] = {
    {"plain9600", 9600, 8, 1, 'N', 10, 3646, 266667},
    {"even9600", 9600, 8, 1, 'E', 11, 4011, 293334},
    {"sevenOdd19200", 19200, 7, 1, 'O', 10, 1823, 133334},
    {"fast115200", 115200, 8, 1, 'N', 10, 1750, 22223},
    {"unknownSpeedRunsAt9600", 2, 8, 1, 'N', 10, 3646, 266667},
    {"typoSpeedRunsAt9600", 9601, 8, 1, 'N', 10, 3646, 266667},
    {"hugeDataBitsAreEight", 9600, 1000000, 1, 'N', 10, 3646, 266667},
    {"largestDataBitsAreEight", 9600, INT32_MAX, 1, 'N', 10, 3646, 266667},
    {"stopBitZeroIsTwo", 9600, 8, 0, 'N', 11, 4011, 293334},
    {"slowest110", 110, 8, 2, 'E', 12, 381819, 27927273},
};

class LineTiming : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineTiming, FollowsTheLineAsLibmodbusSetsItUp) {
    const LineCase& c = GetParam();
    InterfaceRecord line{};
    line.type = INTERFACE_SERIAL;
    line.BaudRate = c.baud;
    line.DataBit = c.dataBits;
    line.StopBit = c.stopBits;
    line.ParityBit = c.parity;
    EXPECT_EQ(bits_per_character(line), c.bitsPerCharacter);
    EXPECT_EQ(inter_frame_silence(line).count(), c.silenceUs);
    EXPECT_EQ(longest_frame_time(line).count(), c.longestFrameUs);
}

TEST(TcpLine, HasNoLineTimes) {
    InterfaceRecord tcp{};
    tcp.type = INTERFACE_TCP;
    tcp.BaudRate = 9600;
    EXPECT_EQ(inter_frame_silence(tcp).count(), 0);
    EXPECT_EQ(longest_frame_time(tcp).count(), 0);
}

INSTANTIATE_TEST_SUITE_P(Lines, LineTiming, ::testing::ValuesIn(kLines),
                         [](const ::testing::TestParamInfo<LineCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
