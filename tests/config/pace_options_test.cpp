// The optional pace, demotion and line-control attributes of an interface: what the loader keeps
// of each, and the dump lines it adds only when the file gives them. Test thread only.
#include <algorithm>
#include <string>
#include <vector>

#include "config/dump.h"
#include "config/loader_fixture.h"
#include "config/log_lines.h"

namespace {

// Each case loads one interface with the given attribute text and compares the options in
// interface record 0, a copy of that record and the dump lines logged during the load. A bit in
// given tells whether the file had the attribute, which separates a written 0 from a missing one.
// The serial flag chooses the section the element is placed in, since the line-control attributes
// count only for serial interfaces. A last test checks clearing on a record filled by hand.
struct OptionCase {
    const char* name;
    const char* attributes;
    bool serial;
    InterfaceOptions expected;
    std::vector<std::string> dumpLines;  // in order, right after "  Poll delay   : 0\n"
};

// Builds the expected options by position. Attributes without a bit in the first argument should
// be passed as 0, since that is what the loader leaves in them.
InterfaceOptions options(uint16_t given, int32_t slavePause, int32_t passPause, int32_t demoteAfter,
                         int32_t demoteFor, int32_t rs485, int32_t rts, int32_t rtsDelay) {
    InterfaceOptions o;
    o.given = given;
    o.SlavePause = slavePause;
    o.PassPause = passPause;
    o.DemoteAfter = demoteAfter;
    o.DemoteFor = demoteFor;
    o.RS485 = rs485;
    o.RTS = rts;
    o.RTSDelay = rtsDelay;
    return o;
}

using O = InterfaceOptions;
// The cases cover a written 0, which still sets its bit and gets a dump line, and a negative pause
// kept as it is. DemoteFor is written before DemoteAfter to show that the dump order is fixed. An
// RTS text other than the exact lower-case words counts as given but is stored as -1.
const OptionCase kCases[] = {
    {"none_serial", "", true, options(0, 0, 0, 0, 0, 0, 0, 0), {}},
    {"none_tcp", "", false, options(0, 0, 0, 0, 0, 0, 0, 0), {}},
    {"pauses_tcp",
     "SlavePause='0' PassPause='-20'",
     false,
     options(O::kSlavePause | O::kPassPause, 0, -20, 0, 0, 0, 0, 0),
     {"  Slave Pause : 0\n", "  Pass Pause  : -20\n"}},
    {"demotion_serial",
     "DemoteFor='10000' DemoteAfter='3'",
     true,
     options(O::kDemoteAfter | O::kDemoteFor, 0, 0, 3, 10000, 0, 0, 0),
     {"  Demote After: 3\n", "  Demote For  : 10000\n"}},
    {"line_control",
     "RS485='1' RTS='down' RTSDelay='250'",
     true,
     options(O::kRs485 | O::kRts | O::kRtsDelay, 0, 0, 0, 0, 1, MODBUS_RTU_RTS_DOWN, 250),
     {"  RS485       : 1\n", "  RTS         : down\n", "  RTS Delay   : 250\n"}},
    {"rts_text_is_case_sensitive",
     "RTS='UP'",
     true,
     options(O::kRts, 0, 0, 0, 0, 0, -1, 0),
     {"  RTS         : neither up nor down\n"}},
    {"line_control_ignored_on_tcp",
     "RS485='1' RTS='up'",
     false,
     options(0, 0, 0, 0, 0, 0, 0, 0),
     {}},
};

// The fixture already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class PaceOptions : public ConfigLoaderTest, public ::testing::WithParamInterface<OptionCase> {};

TEST_P(PaceOptions, LoaderKeepsEachGivenAttributeAndTheDumpShowsOnlyThose) {
    const OptionCase& c = GetParam();
    // PollDelay is fixed at 0 so that its dump line is known exactly and can serve as the anchor
    // for the search below.
    const std::string element = c.serial ? "<serial><interface Name='i' COMPort='/dev/ttyS1' "
                                           "BaudRate='9600' PollDelay='0' " +
                                               std::string(c.attributes) + "/></serial>"
                                         : "<tcp><interface Name='i' IP='127.0.0.1' Port='502' "
                                           "PollDelay='0' " +
                                               std::string(c.attributes) + "/></tcp>";
    // The dump is logged at DEBUG, so the capture must lower the threshold; the fixture's INFO
    // would filter it out.
    const std::vector<LogLine> lines =
        logged_while(Logger::DEBUG, [&] { ASSERT_EQ(load("<Drv LogLevel='2'/>" + element), 0); });
    const InterfaceOptions& o = g_interfaces[0].options;
    // Compared apart from the values, because a missing attribute and a written 0 differ only in
    // this mask.
    EXPECT_EQ(o.given, c.expected.given);
    EXPECT_EQ(o.SlavePause, c.expected.SlavePause);
    EXPECT_EQ(o.PassPause, c.expected.PassPause);
    EXPECT_EQ(o.DemoteAfter, c.expected.DemoteAfter);
    EXPECT_EQ(o.DemoteFor, c.expected.DemoteFor);
    EXPECT_EQ(o.RS485, c.expected.RS485);
    EXPECT_EQ(o.RTS, c.expected.RTS);
    EXPECT_EQ(o.RTSDelay, c.expected.RTSDelay);
    // A copy carries them: the poll thread's connection works from one.
    const InterfaceRecord copy = g_interfaces[0];
    EXPECT_EQ(copy.options.given, c.expected.given);

    const auto pollDelay =
        std::find(lines.begin(), lines.end(), LogLine{"DEBUG", "  Poll delay   : 0\n"});
    // Must hold before the loop starts one past this position, which would be invalid at the end
    // of the list.
    ASSERT_NE(pollDelay, lines.end());
    std::vector<std::string> after;
    // Collects the rest of the interface's block: consecutive lines that start with two blanks.
    // The first line without that indent ends it.
    for (auto line = pollDelay + 1; line != lines.end() && line->text.rfind("  ", 0) == 0; ++line) {
        after.push_back(line->text);
    }
    // Lines of other optional attributes may follow; ours come first, in this order.
    ASSERT_GE(after.size(), c.dumpLines.size());
    // The size check above keeps this index within the collected lines.
    for (std::size_t i = 0; i < c.dumpLines.size(); ++i) EXPECT_EQ(after[i], c.dumpLines[i]);
    // With no line expected, the names must not appear anywhere in the block. "Pause" covers both
    // pauses, and "RTS" also covers the RTS delay.
    if (c.dumpLines.empty()) {
        for (const std::string& text : after) {
            EXPECT_EQ(text.find("Pause"), std::string::npos) << text;
            EXPECT_EQ(text.find("Demote"), std::string::npos) << text;
            EXPECT_EQ(text.find("RTS"), std::string::npos) << text;
            EXPECT_EQ(text.find("RS485"), std::string::npos) << text;
        }
    }
}

// The case name becomes part of the test name, so it must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Interface, PaceOptions, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A cleared record forgets them all.
TEST(PaceOptionsRecord, ClearForgetsEveryGivenAttribute) {
    InterfaceRecord record;
    // Fills the record without the loader, setting a mask and a value, so that clear() has both to
    // reset.
    record.options.given = InterfaceOptions::kSlavePause | InterfaceOptions::kRts;
    record.options.SlavePause = 5;
    record.clear();
    EXPECT_EQ(record.options.given, 0);
    EXPECT_EQ(record.options.SlavePause, 0);
}

}  // namespace
