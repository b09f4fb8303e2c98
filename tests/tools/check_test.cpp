// `mbm-host check`: each problem it must report, shown by a fixture that differs from a sound
// configuration in one place; and the shipped examples, which must show no error.
#include <dirent.h>
#include <gtest/gtest.h>

#include <functional>

#include "config_fixtures.h"
#include "tool_process.h"

namespace {

using tooltest::ConfigParts;
using tooltest::str;
using tooltest::tag;
using tooltest::tcp_interface;

struct CheckCase {
    const char* name;
    std::function<void(ConfigParts&)> change;
    const char* expected;  // a line of the report contains this
    int status;
};

std::string replace(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

std::string serial_line(const std::string& name, const std::string& device, int baud,
                        int timeoutMs = 500) {
    return "<interface Name=\"" + name + "\" COMPort=\"" + device + "\" BaudRate=\"" +
           std::to_string(baud) + "\" DataBit=\"8\" StopBit=\"1\" ParityBit=\"N\" SlaveTimeout=\"" +
           std::to_string(timeoutMs) + "\" PollDelay=\"0\"/>\n";
}

std::string repeat(int count, const std::function<std::string(int)>& part) {
    std::string all;
    for (int i = 0; i < count; ++i) all += part(i);
    return all;
}

const CheckCase kCases[] = {
    {"register string over the protocol limit",
     [](ConfigParts& p) { p.strings = str("s", 3, 0, 126, 4); },
     "error: string \"s\": No=126 registers is over the Modbus limit of 125 per read", 1},
    {"coil string over the read buffer", [](ConfigParts& p) { p.strings = str("s", 1, 0, 300, 1); },
     "error: string \"s\": No=300 is over the driver's read buffer of 256 entries", 1},
    {"tag past the end of its block", [](ConfigParts& p) { p.tags = tag("t", 10, "s"); },
     "error: tag \"t\" (handle 0): Address 10 is outside the block of string \"s\" (0 to 9)", 1},
    {"tag below the start of its block",
     [](ConfigParts& p) { p.strings = str("s", 3, 100, 10, 4); },
     "error: tag \"t\" (handle 0): Address 0 is outside the block of string \"s\" (100 to 109)", 1},
    {"32-bit tag on the last register of its block",
     [](ConfigParts& p) {
         p.strings = str("s", 3, 0, 2, 9);
         p.tags = tag("t", 1, "s");
     },
     "Address 1 (two registers) is outside the block of string \"s\" (0 to 1)", 1},
    {"string on an unknown interface",
     [](ConfigParts& p) { p.strings = str("s", 3, 0, 10, 4, "nowhere"); },
     "error: string \"s\": InterfaceName \"nowhere\" matches no interface", 1},
    {"duplicate interface name", [](ConfigParts& p) { p.tcp += tcp_interface("a", 1503); },
     "error: duplicate interface name \"a\" (interfaces 0 and 1)", 1},
    {"duplicate string name", [](ConfigParts& p) { p.strings += str("s", 3, 20, 5, 4); },
     "error: duplicate string name \"s\" (strings 0 and 1)", 1},
    {"tag naming no string", [](ConfigParts& p) { p.tags = tag("t", 0, "missing"); },
     "error: tag \"t\" (handle 0): ModbusStr \"missing\" matches no string", 1},
    {"tag without ModbusStr", [](ConfigParts& p) { p.tags = "<Tag Name=\"t\" Address=\"0\"/>\n"; },
     "error: tag \"t\" (handle 0) has no ModbusStr", 1},
    {"tags on a string whose DataType cannot be written",
     [](ConfigParts& p) { p.strings = str("s", 3, 0, 10, 0); },
     "warning: string \"s\": DataType code 0 has no write encoding; writes to its 1 tag", 0},
    {"link tags without an enabled SYSConfig string",
     [](ConfigParts& p) { p.tags += tag("a", 0, "SYSConfig"); },
     "no enabled \"SYSConfig\" string: their link state never refreshes", 1},
    {"the hint names the declaration to add",
     [](ConfigParts& p) { p.tags += tag("a", 0, "SYSConfig"); },
     "Declare one in <modbusStr>: <str Name=\"SYSConfig\" Enable=\"1\"/>", 1},
    {"a declared but disabled SYSConfig string does not count",
     [](ConfigParts& p) {
         p.strings += "<str Name=\"SYSConfig\" Enable=\"0\"/>\n";
         p.tags += tag("a", 0, "SYSConfig");
     },
     "no enabled \"SYSConfig\" string", 1},
    {"link tag named like no interface",
     [](ConfigParts& p) {
         p.strings += "<str Name=\"SYSConfig\" Enable=\"1\"/>\n";
         p.tags += tag("b", 0, "SYSConfig");
     },
     "error: link tag \"b\" (handle 1) is named like no interface", 1},
    {"too many interfaces",
     [](ConfigParts& p) {
         p.tcp += repeat(10, [](int i) { return tcp_interface("x" + std::to_string(i), 1502); });
     },
     "error: 11 interfaces declared: the driver keeps the first 10", 1},
    {"too many strings",
     [](ConfigParts& p) {
         p.strings += repeat(100, [](int i) { return str("x" + std::to_string(i), 3, 0, 1, 4); });
     },
     "error: 101 strings declared: the driver keeps the first 100", 1},
    {"too many tags",
     [](ConfigParts& p) {
         p.strings = repeat(41, [](int i) { return str("s" + std::to_string(i), 3, 0, 100, 4); });
         p.tags = repeat(4001, [](int i) {
             return tag("t" + std::to_string(i), i % 100, "s" + std::to_string(i / 100));
         });
     },
     "error: 4001 tags declared: the driver keeps the first 4000", 1},
    {"too many tags on one string",
     [](ConfigParts& p) {
         p.tags = repeat(101, [](int i) { return tag("t" + std::to_string(i), i % 10, "s"); });
     },
     "error: tag \"t100\" (handle 100): string \"s\" already lists 100 tags", 1},
    {"slave id the library refuses",
     [](ConfigParts& p) {
         p.strings =
             "<str Name=\"s\" SlaveID=\"300\" FunctionCode=\"3\" StartAddr=\"0\" No=\"10\" "
             "InterfaceName=\"a\" DataType=\"4\" Enable=\"1\"/>\n";
     },
     "error: string \"s\": the Modbus library refuses SlaveID 300", 1},
    {"function code the driver cannot read",
     [](ConfigParts& p) { p.strings = str("s", 5, 0, 10, 4); },
     "error: string \"s\": FunctionCode 5 is not 1 to 4", 1},
    // The file against the schema: names, sections, numbers.
    {"section in the wrong case",
     [](ConfigParts& p) { p.drv += "<TCP><interface Name=\"b\"/></TCP>"; },
     "error: line 3: unknown element <TCP> in <Options> (did you mean <tcp>?", 1},
    {"tags section in the wrong case",
     [](ConfigParts& p) { p.drv += "<tags><Tag Name=\"x\"/></tags>"; },
     "unknown element <tags> in <Options> (did you mean <Tags>?", 1},
    {"modbusStr in the wrong case", [](ConfigParts& p) { p.drv += "<modbusstr/>"; },
     "unknown element <modbusstr> in <Options> (did you mean <modbusStr>?", 1},
    {"element inside a section", [](ConfigParts& p) { p.tags += "<Tga Name=\"x\"/>\n"; },
     "unknown element <Tga> in <Tags> (did you mean <Tag>?", 1},
    {"second section of a name",
     [](ConfigParts& p) { p.drv += "<tcp><interface Name=\"b\"/></tcp>"; },
     "a second <tcp> in <Options> (the first is on line", 1},
    {"attribute in the wrong case",
     [](ConfigParts& p) {
         p.strings =
             "<str Name=\"s\" SlaveId=\"1\" FunctionCode=\"3\" StartAddr=\"0\" No=\"10\" "
             "InterfaceName=\"a\" DataType=\"4\" Enable=\"1\"/>\n";
     },
     "unknown attribute SlaveId, which the driver ignores (did you mean SlaveID? names are "
     "case-sensitive), so SlaveID stays 0",
     1},
    {"misspelt attribute",
     [](ConfigParts& p) {
         p.serial = "<interface Name=\"l\" COMPort=\"/dev/null\" Baudrate=\"9600\"/>\n";
     },
     "unknown attribute Baudrate, which the driver ignores (did you mean BaudRate?", 1},
    {"port read halfway", [](ConfigParts& p) { p.tcp = replace(p.tcp, "1502", "5O2"); },
     "Port=\"5O2\" is not a whole number: the driver reads 5", 1},
    {"fractional timeout", [](ConfigParts& p) { p.tcp = replace(p.tcp, "\"300\"", "\"0.5\""); },
     "SlaveTimeout=\"0.5\" is not a whole number: the driver reads 0", 1},
    {"negative address printed as written",
     [](ConfigParts& p) { p.tags = replace(p.tags, "Address=\"0\"", "Address=\"-1\""); },
     "<Tag> Address=\"-1\" is negative: the driver reads it as 4294967295", 1},
    {"negative address in the block message as written",
     [](ConfigParts& p) { p.tags = replace(p.tags, "Address=\"0\"", "Address=\"-1\""); },
     "error: tag \"t\" (handle 0): Address -1 is outside the block of string \"s\" (0 to 9)", 1},
    {"init that is no number",
     [](ConfigParts& p) { p.tags = replace(p.tags, "Init=\"0\"", "Init=\"abc\""); },
     "<Tag> Init=\"abc\" is not a number: the driver reads 0", 1},
    {"tag type in the wrong case",
     [](ConfigParts& p) { p.tags = replace(p.tags, "Type=\"AI\"", "Type=\"ai\""); },
     "<Tag> Type=\"ai\" is none of SYS, DI, DO, AI, AO, coil, float, FI, AIS, CNTS (did you mean "
     "\"AI\"?)",
     0},
    {"name cut by the loader", [](ConfigParts& p) { p.tags = tag(std::string(120, 'n'), 0, "s"); },
     "<Tag> Name is 120 characters long: the driver keeps the first 99", 0},
    // Values the loader takes but the line cannot use.
    {"address that is no IPv4 address",
     [](ConfigParts& p) { p.tcp = replace(p.tcp, "127.0.0.1", "192.168.1.300"); },
     "IP \"192.168.1.300\" is not an IPv4 address", 1},
    {"short address form the connect takes",
     [](ConfigParts& p) { p.tcp = replace(p.tcp, "127.0.0.1", "127.1"); }, "result: 0 errors", 0},
    {"line speed that is not standard",
     [](ConfigParts& p) { p.serial = serial_line("l", "/dev/null", 9601); },
     "BaudRate 9601 is not a standard line speed; the Modbus library then runs the line at 9600",
     1},
    {"two interfaces on one serial port",
     [](ConfigParts& p) {
         p.serial = serial_line("l1", "/dev/null", 9600) + serial_line("l2", "/dev/null", 9600);
     },
     "interfaces 0 \"l1\" and 1 \"l2\" both use COMPort /dev/null", 1},
    {"serial device that does not exist",
     [](ConfigParts& p) { p.serial = serial_line("l", "/dev/ttyNoSuchAdapter", 9600); },
     "warning: interface 0 \"l\": COMPort /dev/ttyNoSuchAdapter does not exist", 0},
    {"broadcast unit on an RTU line",
     [](ConfigParts& p) {
         p.serial = serial_line("l", "/dev/null", 9600);
         p.strings = replace(str("s", 3, 0, 10, 4, "l"), "SlaveID=\"1\"", "SlaveID=\"0\"");
     },
     "string \"s\": SlaveID 0 on the RTU line \"l\" is the broadcast address", 1},
    {"file logging that is neither on nor off",
     [](ConfigParts& p) { p.drv = "<Drv LogLevel=\"4\" FileLogging=\"2\"/>"; },
     "warning: FileLogging 2 is not 0 or 1: the driver writes no log file", 0},
    {"overlapping 32-bit tags",
     [](ConfigParts& p) {
         p.strings = str("s", 3, 0, 10, 13);
         p.tags = tag("t", 0, "s") + tag("u", 1, "s");
     },
     "error: tags \"t\" (handle 0, Address 0) and \"u\" (handle 1, Address 1) overlap", 1},
    {"duplicate tag names", [](ConfigParts& p) { p.tags += tag("t", 1, "s"); },
     "warning: duplicate tag name \"t\" (handles 0 and 1): a write by name reaches only the "
     "first",
     0},
    {"1-based register numbers",
     [](ConfigParts& p) {
         p.strings = str("s", 3, 40001, 10, 4);
         p.tags = tag("t", 40001, "s");
     },
     "warning: string \"s\": StartAddr 40001 looks like a 1-based register number", 0},
    {"timeout shorter than the wire time",
     [](ConfigParts& p) {
         p.serial = serial_line("l", "/dev/null", 9600, 50);
         p.strings = str("s", 3, 0, 100, 4, "l");
     },
     // 213 bytes of 10 bits at 9600 baud (221.9 ms) and the silence after each frame (3.65 ms)
     "SlaveTimeout 50 ms of \"l\" is shorter than the 230 ms the request and its response of "
     "100 registers take on the wire at 9600 baud",
     0},
    {"buffer message names the true cause",
     [](ConfigParts& p) {
         p.strings = str("s", 1, 0, 300, 1);
         p.tags = tag("t", 299, "s");
     },
     "the driver refuses every read of the string, so none of its tags is ever updated", 1},
};

// The cases whose report must not carry a second, misleading line.
TEST(Check, BufferOverflowIsNotReportedAsATagOutsideItsBlock) {
    ConfigParts parts = tooltest::sound_base();
    parts.strings = str("s", 1, 0, 300, 1);
    parts.tags = tag("t", 299, "s");
    mbm_test::ScratchDir dir;
    const auto result =
        tooltest::run_tool({"check", dir.write("c.xml", tooltest::config_xml(parts))});
    EXPECT_EQ(result.out.find("is outside the block"), std::string::npos) << result.out;
}

class CheckFindings : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CheckFindings, ReportsTheProblem) {
    const CheckCase& c = GetParam();
    ConfigParts parts = tooltest::sound_base();
    c.change(parts);
    mbm_test::ScratchDir dir;
    const auto result =
        tooltest::run_tool({"check", dir.write("c.xml", tooltest::config_xml(parts))});
    EXPECT_EQ(result.status, c.status) << result.out << result.err;
    EXPECT_NE(result.out.find(c.expected), std::string::npos)
        << "expected: " << c.expected << "\nreport:\n"
        << result.out;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, CheckFindings, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CheckCase>& info) {
                             std::string name = info.param.name;
                             for (char& ch : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             }
                             return name;
                         });

TEST(Check, SoundConfigurationHasNoFinding) {
    mbm_test::ScratchDir dir;
    const auto result = tooltest::run_tool(
        {"check", dir.write("c.xml", tooltest::config_xml(tooltest::sound_base()))});
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_NE(result.out.find("result: 0 errors, 0 warnings"), std::string::npos) << result.out;
    EXPECT_NE(
        result.out.find("string 0 \"s\": enabled, read by \"a\" from slave 1, FunctionCode 3"),
        std::string::npos)
        << result.out;
}

TEST(Check, UnreadableFileIsAnErrorNotACrash) {
    mbm_test::ScratchDir dir;
    for (const std::string& text : {std::string("<Options><tcp>"), std::string("<Other/>")}) {
        const auto result = tooltest::run_tool({"check", dir.write("bad.xml", text)});
        EXPECT_EQ(result.status, 1) << text;
        EXPECT_NE(result.out.find("error: "), std::string::npos) << result.out;
    }
    EXPECT_EQ(tooltest::run_tool({"check", dir.path() + "/missing.xml"}).status, 1);
}

// The examples that the packages install, each with its path.
std::vector<std::string> shipped_examples() {
    const std::string folder = std::string(MBM_SOURCE_DIR) + "/examples";
    std::vector<std::string> files;
    DIR* examples = opendir(folder.c_str());
    if (examples == nullptr) return files;
    while (const dirent* entry = readdir(examples)) {
        const std::string name = entry->d_name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".xml") == 0) {
            files.push_back(folder + "/" + name);
        }
    }
    closedir(examples);
    return files;
}

TEST(Check, ShippedExamplesValidateAgainstTheShippedSchema) {
    const std::string schema = std::string(MBM_SOURCE_DIR) + "/docs/modbus-master.xsd";
    const auto examples = shipped_examples();
    ASSERT_GE(examples.size(), 3u);
    for (const std::string& file : examples) {
        const std::string command =
            "xmllint --noout --schema '" + schema + "' '" + file + "' >/dev/null 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << "xmllint --schema rejects " << file;
    }
}

TEST(Check, SchemaRejectsWhatCheckCallsUnknown) {
    const std::string schema = std::string(MBM_SOURCE_DIR) + "/docs/modbus-master.xsd";
    mbm_test::ScratchDir dir;
    ConfigParts parts = tooltest::sound_base();
    parts.drv += "<TCP/>";
    const std::string file = dir.write("c.xml", tooltest::config_xml(parts));
    const std::string command =
        "xmllint --noout --schema '" + schema + "' '" + file + "' >/dev/null 2>&1";
    EXPECT_NE(std::system(command.c_str()), 0);
}

TEST(Check, ShippedExamplesShowNoError) {
    const std::string folder = std::string(MBM_SOURCE_DIR) + "/examples";
    DIR* examples = opendir(folder.c_str());
    ASSERT_NE(examples, nullptr);
    int checked = 0;
    while (const dirent* entry = readdir(examples)) {
        const std::string name = entry->d_name;
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".xml") != 0) continue;
        const auto result = tooltest::run_tool({"check", folder + "/" + name});
        EXPECT_EQ(result.status, 0) << name << "\n" << result.out;
        EXPECT_EQ(result.out.find("error: "), std::string::npos) << name << "\n" << result.out;
        ++checked;
    }
    closedir(examples);
    EXPECT_GT(checked, 0);
}

}  // namespace
