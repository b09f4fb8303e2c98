// The Trace attribute of an interface and the Stat attribute of a "SYSConfig" tag: what the loader
// keeps and resolves, the WARN lines of Stat tags that cannot be served, and the dump lines that
// appear only when the file gives the attributes. Test thread only.
#include <algorithm>
#include <string>
#include <vector>

#include "config/dump.h"
#include "config/loader_fixture.h"
#include "config/log_lines.h"
#include "polling/link_stats.h"

namespace {

constexpr const char* kTables =
    "<tcp><interface Name='line' IP='127.0.0.1' Port='502' PollDelay='0'/></tcp>"
    "<modbusStr><str Name='s0' SlaveID='1' FunctionCode='3' No='2' InterfaceName='line'"
    " Enable='1'/><str Name='SYSConfig' Enable='1'/></modbusStr>";

struct StatCase {
    const char* name;
    const char* tag;  // one <Tag> after a tag of string s0
    uint8_t code;
    int16_t statString;
    uint8_t quality;
    const char* warning;  // the WARN line, empty for none
};

const StatCase kStatCases[] = {
    {"interface", "<Tag Name='line' ModbusStr='SYSConfig' Stat='timeouts'/>",
     static_cast<uint8_t>(static_cast<int>(StatCounter::Timeouts) + 1), -1, 0, ""},
    {"string", "<Tag Name='s0' ModbusStr='SYSConfig' Stat='meanResponseMs'/>",
     static_cast<uint8_t>(static_cast<int>(StatCounter::MeanResponseMs) + 1), 0, 0, ""},
    {"case_matters", "<Tag Name='line' ModbusStr='SYSConfig' Stat='Timeouts'/>", kUnknownStatCode,
     -1, READ_FAILURE_BIT,
     "Tag line: Stat \"Timeouts\" names no counter; the tag reads as failed\n"},
    {"names_nothing", "<Tag Name='gone' ModbusStr='SYSConfig' Stat='requests'/>", kUnknownStatCode,
     -1, READ_FAILURE_BIT,
     "Tag gone: Stat \"requests\" names no interface or string called gone; the tag reads as "
     "failed\n"},
    {"link_string_itself", "<Tag Name='SYSConfig' ModbusStr='SYSConfig' Stat='requests'/>",
     kUnknownStatCode, -1, READ_FAILURE_BIT,
     "Tag SYSConfig: Stat \"requests\" names no interface or string called SYSConfig; the tag "
     "reads as failed\n"},
    // Outside the "SYSConfig" string the attribute is kept and shown, but changes nothing.
    {"ordinary_tag", "<Tag Name='x' Address='1' ModbusStr='s0' Stat='Nope'/>", kUnknownStatCode, -1,
     0, ""},
};

class StatAttribute : public ConfigLoaderTest, public ::testing::WithParamInterface<StatCase> {};

TEST_P(StatAttribute, LoaderResolvesTheCounterAndItsTargetOrMarksTheTagBad) {
    const StatCase& c = GetParam();
    const std::string body = std::string("<Drv LogLevel='2'/>") + kTables +
                             "<Tags><Tag Name='t0' Address='0' ModbusStr='s0'/>" + c.tag +
                             "</Tags>";
    const std::vector<LogLine> lines =
        logged_while(Logger::DEBUG, [&] { ASSERT_EQ(load(body), 0); });
    const TagRecord& t = g_tagSet.tags[1];
    EXPECT_EQ(t.statCode, c.code);
    EXPECT_EQ(t.statString, c.statString);
    EXPECT_EQ(t.quality, c.quality);
    EXPECT_EQ(t.status, c.quality);
    int warnings = 0;
    int ours = 0;
    for (const LogLine& line : lines) {
        if (line.level != "WARN") continue;
        ++warnings;
        ours += line.text == c.warning;
    }
    EXPECT_EQ(warnings, c.warning[0] == '\0' ? 0 : 1);
    EXPECT_EQ(ours, c.warning[0] == '\0' ? 0 : 1) << c.warning;
    // The dump shows the attribute as written, right after the tag's Retain line.
    auto line = std::find(lines.begin(), lines.end(), LogLine{"DEBUG", "Tag [1]:\n"});
    while (line != lines.end() && line->text.rfind("  Retain     :", 0) != 0) ++line;
    ASSERT_NE(line, lines.end());
    ASSERT_NE(line + 1, lines.end());
    EXPECT_EQ((line + 1)->text.rfind("  Stat       : ", 0), 0u) << (line + 1)->text;
    // The ordinary tag before it has no Stat line.
    const auto stats = std::count_if(lines.begin(), lines.end(), [](const LogLine& l) {
        return l.text.rfind("  Stat       : ", 0) == 0;
    });
    EXPECT_EQ(stats, 1);
}

INSTANTIATE_TEST_SUITE_P(Tags, StatAttribute, ::testing::ValuesIn(kStatCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct TraceCase {
    const char* name;
    const char* element;
    int32_t trace;
    const char* dumpLine;  // empty: no Trace line at all
};

const TraceCase kTraceCases[] = {
    {"absent_tcp", "<tcp><interface Name='i' IP='127.0.0.1' Port='502' PollDelay='0'/></tcp>",
     kTraceAbsent, ""},
    {"on_tcp", "<tcp><interface Name='i' IP='127.0.0.1' Port='502' PollDelay='0' Trace='1'/></tcp>",
     1, "  Trace       : 1\n"},
    {"off_serial",
     "<serial><interface Name='i' COMPort='/dev/ttyS1' PollDelay='0' Trace='0'/></serial>", 0,
     "  Trace       : 0\n"},
    {"absent_serial", "<serial><interface Name='i' COMPort='/dev/ttyS1' PollDelay='0'/></serial>",
     kTraceAbsent, ""},
};

class TraceAttribute : public ConfigLoaderTest, public ::testing::WithParamInterface<TraceCase> {};

TEST_P(TraceAttribute, KeptCopiedAndDumpedOnlyWhenGiven) {
    const TraceCase& c = GetParam();
    const std::vector<LogLine> lines = logged_while(
        Logger::DEBUG, [&] { ASSERT_EQ(load(std::string("<Drv LogLevel='2'/>") + c.element), 0); });
    EXPECT_EQ(g_interfaces[0].Trace, c.trace);
    const InterfaceRecord copy = g_interfaces[0];  // the poll thread's connection works from one
    EXPECT_EQ(copy.Trace, c.trace);
    InterfaceRecord cleared = g_interfaces[0];
    cleared.clear();
    EXPECT_EQ(cleared.Trace, kTraceAbsent);
    const int traceLines = static_cast<int>(std::count_if(
        lines.begin(), lines.end(), [](const LogLine& l) { return l.text.find("Trace") == 2; }));
    if (c.dumpLine[0] == '\0') {
        EXPECT_EQ(traceLines, 0);
    } else {
        EXPECT_EQ(traceLines, 1);
        EXPECT_NE(std::find(lines.begin(), lines.end(), LogLine{"DEBUG", c.dumpLine}), lines.end());
    }
}

INSTANTIATE_TEST_SUITE_P(Interfaces, TraceAttribute, ::testing::ValuesIn(kTraceCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
