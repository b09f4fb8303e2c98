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
};

class CheckFindings : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CheckFindings, ReportsTheProblem) {
    const CheckCase& c = GetParam();
    ConfigParts parts = tooltest::sound_base();
    c.change(parts);
    tooltest::TempDir dir;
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
    tooltest::TempDir dir;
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
    tooltest::TempDir dir;
    for (const std::string& text : {std::string("<Options><tcp>"), std::string("<Other/>")}) {
        const auto result = tooltest::run_tool({"check", dir.write("bad.xml", text)});
        EXPECT_EQ(result.status, 1) << text;
        EXPECT_NE(result.out.find("error: "), std::string::npos) << result.out;
    }
    EXPECT_EQ(tooltest::run_tool({"check", dir.path() + "/missing.xml"}).status, 1);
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
