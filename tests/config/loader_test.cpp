// The loader's reading of the file: attribute kinds and defaults, section and document order,
// tag-to-string linking and the tables after a load. Single test thread; the logger runs only
// inside logged_while().
#include <tinyxml2.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "config/attributes.h"
#include "config/loader_fixture.h"
#include "config/log_lines.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Most tests here build an XML text in memory, load it through the fixture, which empties the
// tables first, and then read the global interface, string and tag tables directly. The first test
// is table driven: each case pairs a body with a check that must run right after its own load,
// because the next load reuses the same tables. The limit tests generate large bodies in loops
// and, where warnings matter, collect the logger's lines during the load. The type-name and number
// tests call the conversion functions without loading a file, and the last test loads the example
// files from disk.
std::string chars(int n, char first = 'a') {
    std::string text;
    for (int i = 0; i < n; ++i) text += static_cast<char>(first + i % 26);
    return text;
}

// One load and its expectations. The check takes no arguments because it reads the global tables,
// so it is only valid until the next load. A check that needs a generated text captures it by
// value.
struct LoadCase {
    const char* what;
    std::string body;
    std::function<void()> check;
};

TEST_F(ConfigLoaderTest, AttributeKindsAndDefaults) {
    // 120 characters is longer than any text field checked below, so one value shows where each
    // field cuts. The alphabet repeats every 26 characters.
    const std::string name120 = chars(120);
    const std::string str70 = chars(70, 'A');
    const std::vector<LoadCase> cases = {
        {"unsigned queries, low 8 bits of DataType and Enable",
         "<modbusStr><str Name='s' SlaveID='abc' FunctionCode='3' StartAddr='0x10' No=' 12'"
         " DataType='258' Enable='257'/></modbusStr>",
         [] {
             // Text that is not a number leaves the field at 0 and does not fail the load.
             EXPECT_EQ(str(0).SlaveID, 0u);
             EXPECT_EQ(str(0).FunctionCode, 3u);
             // Unsigned attributes accept a hexadecimal prefix, 0x10 = 16, and leading blanks, as
             // in ' 12' for No.
             EXPECT_EQ(str(0).StartAddr, 16u);
             EXPECT_EQ(str(0).No, 12u);
             // Only the low byte is kept: 258 = 256 + 2 gives 2, and 257 = 256 + 1 gives 1 for
             // Enable.
             EXPECT_EQ(str(0).DataType, 2);
             EXPECT_EQ(str(0).Enable, 1);
         }},
        {"text fields cut to their size",
         "<serial><interface Name='" + name120 + "' COMPort='" + name120 +
             "'/></serial><modbusStr><str Name='" + name120 + "' InterfaceName='" + name120 +
             "' InterfaceType='" + name120 + "'/></modbusStr><Tags><Tag Name='" + name120 +
             "'/></Tags>",
         [name120] {
             // Building a std::string from the field stops at the first NUL, so this also proves
             // that a cut text is still terminated. Limits differ by field: 49, 99 or 19
             // characters.
             EXPECT_EQ(std::string(g_interfaces[0].Name), name120.substr(0, 49));
             EXPECT_EQ(std::string(g_interfaces[0].COMPort), name120.substr(0, 49));
             EXPECT_EQ(std::string(str(0).Name), name120.substr(0, 99));
             EXPECT_EQ(std::string(str(0).InterfaceName), name120.substr(0, 49));
             EXPECT_EQ(std::string(str(0).InterfaceType), name120.substr(0, 19));
             EXPECT_EQ(std::string(tag(0).Name), name120.substr(0, 99));
         }},
        {"ModbusStr is kept to 63 characters, linked by all 70",
         "<modbusStr><str Name='" + str70.substr(0, 63) + "'/><str Name='" + str70 +
             "'/></modbusStr><Tags><Tag ModbusStr='" + str70 + "'/></Tags>",
         [str70] {
             // The kept 63 characters are exactly the name of string 0, while the full 70 are the
             // name of string 1. A link made from the stored, shortened text would pick string 0,
             // so the expected index 1 shows that the whole attribute text is compared.
             EXPECT_EQ(std::string(tag(0).ModbusStr), str70.substr(0, 63));
             EXPECT_EQ(tag(0).strIndex, 1);
             EXPECT_THAT(listed(0), IsEmpty());
             EXPECT_THAT(listed(1), ElementsAre(0));
         }},
        {"ParityBit: N when missing or empty, else its first character; NUL on TCP",
         "<serial><interface/><interface ParityBit=''/><interface ParityBit='Even'/></serial>"
         "<tcp><interface ParityBit='E'/></tcp>",
         [] {
             // The three serial records come first, so the TCP interface is record 3. Its
             // ParityBit='E' is not read, which leaves the NUL of an emptied record.
             EXPECT_EQ(g_interfaces[0].ParityBit, 'N');
             EXPECT_EQ(g_interfaces[1].ParityBit, 'N');
             EXPECT_EQ(g_interfaces[2].ParityBit, 'E');
             EXPECT_EQ(g_interfaces[3].ParityBit, '\0');
             EXPECT_EQ(g_interfaces[3].type, INTERFACE_TCP);
         }},
        {"serial and TCP fields; the other kind's fields stay empty",
         "<tcp><interface Name='t' IP='10.0.0.2' SubnetMask='255.255.255.0' GateWay='10.0.0.1'"
         " Port='1502' SlaveTimeout='-5' PollDelay='7' COMPort='/dev/x' BaudRate='9600'/></tcp>"
         "<serial><interface Name='r' COMPort='/dev/ttyS1' BaudRate='19200' DataBit='7'"
         " StopBit='2' StartBit='1' SlaveTimeout='300' PollDelay='20' IP='1.2.3.4'"
         " Port='9'/></serial>",
         [] {
             // The TCP section stands first in this body, yet the serial interface is record 0.
             const InterfaceRecord& r = g_interfaces[0];
             EXPECT_EQ(r.type, INTERFACE_SERIAL);
             EXPECT_STREQ(r.Name, "r");
             EXPECT_STREQ(r.COMPort, "/dev/ttyS1");
             EXPECT_EQ(r.BaudRate, 19200);
             EXPECT_EQ(r.DataBit, 7);
             EXPECT_EQ(r.StopBit, 2);
             EXPECT_EQ(r.StartBit, 1);
             EXPECT_EQ(r.SlaveTimeout, 300);
             EXPECT_EQ(r.PollDelay, 20);
             // IP and Port are present on the serial element but belong to TCP, so they must not
             // reach the record. The COMPort and BaudRate checks on the TCP record below are the
             // mirror image.
             EXPECT_STREQ(r.IP, "");
             EXPECT_EQ(r.Port, 0);
             const InterfaceRecord& t = g_interfaces[1];
             EXPECT_EQ(t.type, INTERFACE_TCP);
             EXPECT_STREQ(t.IP, "10.0.0.2");
             EXPECT_STREQ(t.SubnetMask, "255.255.255.0");
             EXPECT_STREQ(t.GateWay, "10.0.0.1");
             EXPECT_EQ(t.Port, 1502);
             // Timeouts are read as signed numbers and a negative one is stored as written,
             // neither clamped nor rejected.
             EXPECT_EQ(t.SlaveTimeout, -5);
             EXPECT_EQ(t.PollDelay, 7);
             EXPECT_STREQ(t.COMPort, "");
             EXPECT_EQ(t.BaudRate, 0);
             EXPECT_EQ(t.linkUp.load(), 0);
         }},
        {"tag numbers: unsigned, single-precision float, int, low 8 bits",
         "<Tags><Tag Type='AI' Address='-1' Period='250' Init='0.1' Class='-3' Log='12abc'"
         " Quality='261' Retain='-1'/><Tag Type='ai' Address='x' Init='abc' Quality='5'"
         " Retain='1'/><Tag Init='2.5e1'/></Tags>",
         [] {
             EXPECT_EQ(tag(0).Type, 4);
             // An unsigned 32-bit field wraps a negative text: -1 becomes 4294967295, which is
             // 2^32 - 1.
             EXPECT_EQ(tag(0).Address, 4294967295u);
             EXPECT_EQ(tag(0).Period, 250u);
             // Init is parsed in single precision and then widened. The double 0.1 differs from
             // the widened 0.1f, so comparing with plain 0.1 would fail.
             EXPECT_EQ(tag(0).initValue, static_cast<double>(0.1f));
             EXPECT_EQ(tag(0).Class, -3);
             // Parsing stops at the first character that cannot belong to the number, so '12abc'
             // gives 12 for Log.
             EXPECT_EQ(tag(0).Log, 12);
             // Quality is stored in status, low byte only: 261 = 256 + 5 gives 5. Retain follows
             // the same rule, so -1 becomes 255.
             EXPECT_EQ(tag(0).status, 5);
             EXPECT_EQ(tag(0).Retain, 255);
             // Type names are matched with their case, so 'ai' is unknown and gives 0 although
             // 'AI' gives 4.
             EXPECT_EQ(tag(1).Type, 0);
             EXPECT_EQ(tag(1).Address, 0u);
             EXPECT_EQ(tag(1).initValue, 0.0);
             EXPECT_EQ(tag(2).initValue, 25.0);
         }},
        {"a loaded tag reads as never polled, whatever its Init and Quality",
         "<modbusStr><str Name='s'/></modbusStr>"
         "<Tags><Tag Name='t' Init='7.5' Quality='5' ModbusStr='s'/></Tags>",
         [] {
             // Init goes to initValue and Quality to status. The live fields value, quality and
             // timestamp stay zero, so configured numbers cannot be taken for a polled result.
             EXPECT_EQ(tag(0).value, 0.0);
             EXPECT_EQ(tag(0).quality, 0);
             EXPECT_EQ(tag(0).timestamp, 0);
             EXPECT_EQ(tag(0).status, 5);
             EXPECT_EQ(tag(0).initValue, 7.5);
         }},
        {"missing attributes give zero and empty text; no string, no link",
         "<modbusStr><str/></modbusStr><Tags><Tag/><Tag ModbusStr='nowhere'/></Tags>",
         [] {
             EXPECT_STREQ(str(0).Name, "");
             EXPECT_EQ(str(0).SlaveID, 0u);
             EXPECT_EQ(str(0).Enable, 0);
             EXPECT_STREQ(tag(0).Name, "");
             EXPECT_STREQ(tag(0).ModbusStr, "");
             // -1 means "no string". String 0 has an empty name as well, yet an empty ModbusStr
             // must not link to it.
             EXPECT_EQ(tag(0).strIndex, -1);
             // The name is kept even when nothing matches it, so the record still shows what the
             // file asked for.
             EXPECT_STREQ(tag(1).ModbusStr, "nowhere");
             EXPECT_EQ(tag(1).strIndex, -1);
             EXPECT_THAT(listed(0), IsEmpty());
         }},
    };
    for (const LoadCase& c : cases) {
        // Names the case in each failure message, since the checks of all cases index the same
        // first records.
        SCOPED_TRACE(c.what);
        // A failed load ends the whole test here, because the checks would otherwise read tables
        // that were not filled.
        ASSERT_EQ(load(c.body), 0);
        c.check();
    }
}

TEST_F(ConfigLoaderTest, SectionsAndDocumentOrder) {
    // Tags first, TCP before serial, a second section of each kind, foreign children between.
    ASSERT_EQ(
        load("<Tags><Tag Name='t0' ModbusStr='b'/><tag Name='x'/><Tag Name='t1' "
             "ModbusStr='a'/><Tag Name='t2' ModbusStr='b'/></Tags>"
             "<Tags><Tag Name='ignored'/></Tags>"
             "<tcp><interface Name='tcp0'/><Interface Name='x'/><interface Name='tcp1'/></tcp>"
             "<serial><interface Name='rtu0'/></serial><serial><interface Name='no'/></serial>"
             "<modbusStr><str Name='a'/><string Name='x'/><str Name='b'/><str Name='b'/>"
             "</modbusStr><modbusStr><str Name='ignored'/></modbusStr>"),
        0);
    // One serial and two TCP records remain: 'Interface' with a capital differs from 'interface',
    // and the second serial section is not read. The count is asserted before the records are
    // indexed.
    ASSERT_EQ(g_interfaceCount.load(), 3);
    EXPECT_STREQ(g_interfaces[0].Name, "rtu0");
    EXPECT_STREQ(g_interfaces[1].Name, "tcp0");
    EXPECT_STREQ(g_interfaces[2].Name, "tcp1");
    // The strings are a, b and b. The 'string' element takes no index, so the links below count
    // matching elements only.
    ASSERT_EQ(g_strCount.load(), 3);
    ASSERT_EQ(g_tagSet.count.load(), 3);
    // The lower-case 'tag' element is skipped without leaving a gap, which makes t2 index 2.
    EXPECT_STREQ(tag(2).Name, "t2");
    // A duplicate name: the first string of that name gets every tag.
    EXPECT_THAT(listed(0), ElementsAre(1));
    // t0 and t2 both name b and are listed in document order. They stand before the strings in the
    // file, so linking cannot depend on the strings having been read first.
    EXPECT_THAT(listed(1), ElementsAre(0, 2));
    EXPECT_THAT(listed(2), IsEmpty());
    EXPECT_EQ(tag(0).strIndex, 1);
    EXPECT_EQ(tag(1).strIndex, 0);
}

TEST_F(ConfigLoaderTest, TagTypeNames) {
    // The first ten names have codes of their own. The others are near misses in case, a trailing
    // blank, the empty text and a longer name starting with CNTS; each must give 0, so a prefix or
    // case-blind comparison would fail here.
    const std::vector<std::pair<const char*, int>> names = {
        {"SYS", 1},  {"DI", 2},    {"DO", 3},  {"AI", 4},  {"AO", 5},
        {"coil", 6}, {"float", 7}, {"FI", 8},  {"AIS", 9}, {"CNTS", 10},
        {"ai", 0},   {"Coil", 0},  {"AI ", 0}, {"", 0},    {"CNTSX", 0}};
    for (const auto& [name, code] : names) EXPECT_EQ(get_tag_type(name), code) << name;
    // A null name is treated like an unknown one.
    EXPECT_EQ(get_tag_type(nullptr), 0);
}

// The readers convert short plain numbers themselves; every text must still give exactly what
// tinyxml2's own conversion gives.
TEST_F(ConfigLoaderTest, NumberReadersAgreeWithTinyxml2) {
    // The texts sit on the edges where a hand-written conversion could differ: nine against ten
    // digits, both sides of the signed and unsigned 32-bit limits, signs, blanks, hexadecimal,
    // bare or missing digits around the point, and floats near the ends of the range.
    const char* const texts[] = {"0",
                                 "7",
                                 "-7",
                                 "007",
                                 "123456789",
                                 "-123456789",
                                 "1234567890",
                                 "2147483647",
                                 "2147483648",
                                 "-2147483648",
                                 "4294967295",
                                 "4294967296",
                                 "99999999999",
                                 "+5",
                                 " 5",
                                 "5 ",
                                 "0x1F",
                                 "-0x1",
                                 "abc",
                                 "",
                                 "-",
                                 "1.5",
                                 "-0.25",
                                 "0.1",
                                 "1e3",
                                 ".5",
                                 "1.",
                                 "-0",
                                 "3.4028236e38",
                                 "1.17549435e-38",
                                 "12abc",
                                 "0.3333333333333"};
    tinyxml2::XMLDocument document;
    for (const char* text : texts) {
        SCOPED_TRACE(std::string("text \"") + text + "\"");
        // The element belongs to the document but is never inserted into its tree; it exists only
        // to carry the attribute under test.
        tinyxml2::XMLElement* element = document.NewElement("e");
        element->SetAttribute("v", text);
        const tinyxml2::XMLAttribute& attribute = *element->FindAttribute("v");
        // The query functions leave their output untouched when the text does not convert.
        // Starting from 0 therefore makes 0 the expected result for texts such as "abc".
        int i = 0;
        attribute.QueryIntValue(&i);
        unsigned u = 0;
        attribute.QueryUnsignedValue(&u);
        float f = 0.0f;
        attribute.QueryFloatValue(&f);
        EXPECT_EQ(int_value(attribute), i);
        EXPECT_EQ(unsigned_value(attribute), u);
        // -0.0 equals 0.0 in a comparison, so the sign of a text like "-0" has to be checked
        // separately.
        EXPECT_EQ(std::signbit(float_value(attribute)), std::signbit(f));
        EXPECT_EQ(float_value(attribute), f);
        // Frees the element now, so that the loop does not pile up nodes in the document.
        document.DeleteNode(element);
    }
}

TEST_F(ConfigLoaderTest, LimitsOfTheTables) {
    std::string body = "<serial>";
    // Seven serial and five TCP interfaces are twelve for ten places. Serial ones are stored
    // first, which leaves three places for TCP: tcp0 to tcp2.
    for (int i = 0; i < 7; ++i) body += "<interface Name='rtu" + std::to_string(i) + "'/>";
    body += "</serial><tcp>";
    for (int i = 0; i < 5; ++i) body += "<interface Name='tcp" + std::to_string(i) + "'/>";
    body += "</tcp><modbusStr>";
    for (int i = 0; i < 101; ++i) body += "<str Name='s" + std::to_string(i) + "'/>";
    body += "</modbusStr><Tags>";
    for (int i = 0; i < 4001; ++i)
        body += "<Tag Name='t" + std::to_string(i) + "' ModbusStr='s0'/>";
    // This tag comes after 4001 others, so it falls outside the tag table as well.
    body += "<Tag Name='sys' ModbusStr='SYSConfig'/></Tags>";

    // The assertion returns only from the lambda. The test goes on after a failed load and the
    // counts below then report it.
    const std::vector<LogLine> lines =
        logged_while(Logger::INFO, [&] { ASSERT_EQ(load(body), 0); });

    ASSERT_EQ(g_interfaceCount.load(), 10);
    EXPECT_STREQ(g_interfaces[6].Name, "rtu6");
    EXPECT_STREQ(g_interfaces[7].Name, "tcp0");
    EXPECT_STREQ(g_interfaces[9].Name, "tcp2");
    // The table is full: the 101st string is dropped and no "SYSConfig" record is appended.
    ASSERT_EQ(g_strCount.load(), 100);
    EXPECT_STREQ(str(99).Name, "s99");
    ASSERT_EQ(g_tagSet.count.load(), 4000);
    EXPECT_STREQ(tag(3999).Name, "t3999");
    // The 101st tag of s0 is loaded and belongs to s0, but is not listed.
    EXPECT_EQ(str(0).tagCount, 100);
    // The list is filled in tag order, so its last place holds tag 99.
    EXPECT_EQ(str(0).tagIndex[99], 99);
    EXPECT_STREQ(tag(100).Name, "t100");
    // The link from tag to string survives a full list; only the reverse entry is missing.
    EXPECT_EQ(tag(100).strIndex, 0);

    // One warning per excess tag, each naming the string; the queue holds all 3900 of them.
    int warnings = 0;
    for (const LogLine& line : lines) {
        // Stops at the first unexpected line instead of reporting thousands. Any other message at
        // this threshold fails too, so the load must log nothing but these warnings.
        ASSERT_EQ(line, (LogLine{"WARN", "Warning: Too many tags for string s0\n"}));
        ++warnings;
    }
    // 4000 stored tags less the 100 listed ones. Tags dropped because the tag table is full cause
    // no warning.
    EXPECT_EQ(warnings, 3900);
}

TEST_F(ConfigLoaderTest, WarnsOncePerTagBeyondTheHundredth) {
    std::string body = "<modbusStr><str Name='full'/><str Name='other'/></modbusStr><Tags>";
    for (int i = 0; i < 102; ++i) body += "<Tag ModbusStr='full'/>";
    body += "<Tag ModbusStr='other'/></Tags>";
    const std::vector<LogLine> lines =
        logged_while(Logger::INFO, [&] { ASSERT_EQ(load(body), 0); });
    const LogLine warning{"WARN", "Warning: Too many tags for string full\n"};
    // 102 tags for 100 places give two warnings, and no other line is allowed.
    EXPECT_THAT(lines, ElementsAre(warning, warning));
    EXPECT_EQ(g_tagSet.count.load(), 103);
    EXPECT_EQ(str(0).tagCount, 100);
    // Tags 0 to 101 name the full string, so the tag of the other string is 102. One full list
    // does not keep later tags from being linked elsewhere.
    EXPECT_THAT(listed(1), ElementsAre(102));
}

TEST_F(ConfigLoaderTest, SysConfigRecordIsAppendedOncePerLoad) {
    const std::string twoTags =
        "<modbusStr><str Name='a' Enable='1'/><str Name='b' Enable='1'/></modbusStr>"
        "<Tags><Tag Name='rtu0' ModbusStr='SYSConfig'/><Tag ModbusStr='a'/>"
        "<Tag Name='tcp0' ModbusStr='SYSConfig'/></Tags>";
    // Every start of the same process builds the same tables from the same file.
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        ASSERT_EQ(load(twoTags), 0);
        // Two declared strings and one appended record, although two tags name SYSConfig.
        ASSERT_EQ(g_strCount.load(), 3);
        EXPECT_STREQ(str(2).Name, "SYSConfig");
        // The appended record is disabled and names no interface, unlike the two declared strings,
        // which are enabled.
        EXPECT_EQ(str(2).Enable, 0);
        EXPECT_STREQ(str(2).InterfaceName, "");
        // Tag 1 names string a, so the list skips it.
        EXPECT_THAT(listed(2), ElementsAre(0, 2));
        EXPECT_EQ(tag(0).strIndex, 2);
        EXPECT_EQ(tag(2).strIndex, 2);
    }

    // A file that declares its own: its string is first and gets the tags; the appended record
    // stays empty.
    ASSERT_EQ(load("<modbusStr><str Name='SYSConfig' Enable='1'/><str Name='a'/></modbusStr>"
                   "<Tags><Tag ModbusStr='SYSConfig'/><Tag ModbusStr='SYSConfig'/></Tags>"),
              0);
    // The record is appended even though the file declares a string of that name: two declared and
    // one appended.
    ASSERT_EQ(g_strCount.load(), 3);
    EXPECT_EQ(str(0).Enable, 1);
    EXPECT_THAT(listed(0), ElementsAre(0, 1));
    EXPECT_STREQ(str(2).Name, "SYSConfig");
    EXPECT_THAT(listed(2), IsEmpty());

    // Only a ModbusStr of exactly that name counts.
    ASSERT_EQ(load("<Tags><Tag ModbusStr='sysconfig'/><Tag ModbusStr='SYSConfig '/></Tags>"), 0);
    // A different case or a trailing blank is another name, so neither tag causes a record to be
    // appended and the table stays empty.
    EXPECT_EQ(g_strCount.load(), 0);
}

TEST_F(ConfigLoaderTest, FullStringTableLeavesSysConfigTagsUnlinked) {
    std::string body = "<modbusStr>";
    for (int i = 0; i < 100; ++i) body += "<str Name='s" + std::to_string(i) + "'/>";
    body += "</modbusStr><Tags><Tag ModbusStr='SYSConfig'/></Tags>";
    ASSERT_EQ(load(body), 0);
    EXPECT_EQ(g_strCount.load(), 100);
    // With all 100 places taken there is no room for the appended record. The load still succeeds
    // and the tag is left without a string.
    EXPECT_EQ(tag(0).strIndex, -1);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(str(i).tagCount, 0);
}

// Every shipped example loads, and each of its tags and strings finds what it names.
TEST_F(ConfigLoaderTest, ExamplesLoadAndLinkCompletely) {
    const char* const examples[] = {"basic.xml", "serial_and_tcp.xml"};
    for (const char* example : examples) {
        SCOPED_TRACE(example);
        // The loader is called directly here, not through load(), so the tables must be emptied by
        // hand or the second example would start on those of the first.
        Re_init_all_globle_variable();
        const std::string path = std::string(MBM_SOURCE_DIR) + "/examples/" + example;
        ASSERT_EQ(load_tags_from_cfg(path.c_str(), g_tagSet), 0);
        EXPECT_GT(g_interfaceCount.load(), 0);
        EXPECT_GT(g_tagSet.count.load(), 0);
        // An unlinked tag has -1, so any value from 0 upwards means its ModbusStr was found.
        for (int i = 0; i < g_tagSet.count.load(); ++i) EXPECT_GE(tag(i).strIndex, 0) << i;
        for (int j = 0; j < g_strCount.load(); ++j) {
            // This record may have been appended by the loader, in which case it has no interface
            // name to look up.
            if (std::string(str(j).Name) == "SYSConfig") continue;
            EXPECT_NE(find_interface_by_name(str(j).InterfaceName), nullptr) << str(j).Name;
        }
    }
}

}  // namespace
