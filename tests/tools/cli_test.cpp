// mbm-host's command line: help for every command, clear errors and the documented exit status
// for bad arguments and bad files, and never a crash.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config_fixtures.h"
#include "tool_process.h"

namespace {

struct CliCase {
    std::vector<std::string> args;  // "@cfg", "@fc4", "@values", "@nan" stand for fixture files
    int status;
    const char* expected;  // found in stdout or stderr
};

const CliCase kCases[] = {
    {{"--help"}, 0, "Usage: mbm-host [--plugin PATH] [COMMAND]"},
    {{"demo", "--help"}, 0, "Usage: mbm-host demo"},
    {{"run", "--help"}, 0, "Usage: mbm-host run CONFIG"},
    {{"write", "--help"}, 0, "Usage: mbm-host write CONFIG HANDLE VALUE [QUALITY]"},
    {{"check", "--help"}, 0, "Usage: mbm-host check CONFIG"},
    {{"simulate", "--help"}, 0, "Usage: mbm-host simulate"},
    {{"frobnicate"}, 2, "unknown command 'frobnicate'"},
    {{"run"}, 2, "mbm-host run: expects one CONFIG file"},
    {{"run", "@cfg", "--bogus"}, 2, "mbm-host run: unknown option --bogus"},
    {{"run", "@cfg", "--timeout"}, 2, "--timeout needs a value"},
    {{"run", "/nonexistent/c.xml"}, 1, "mbm-host run: cannot read /nonexistent/c.xml"},
    {{"run", "@cfg", "--once", "--plugin", "/nonexistent/p.so"},
     1,
     "cannot load the plug-in /nonexistent/p.so"},
    {{"--plugin", "/nonexistent/p.so", "run", "@cfg", "--once"},
     1,
     "cannot load the plug-in /nonexistent/p.so"},
    {{"write", "@cfg", "0"}, 2, "expects CONFIG HANDLE VALUE [QUALITY]"},
    {{"write", "@cfg", "0", "twelve"}, 2, "VALUE 'twelve' is not a number"},
    {{"write", "@cfg", "0", "1", "256"}, 2, "QUALITY takes a whole number from 0 to 255"},
    {{"write", "@cfg", "0", "1", "64"}, 2, "QUALITY may not carry the read-failure bit 0x40"},
    {{"write", "@cfg", "7", "1"}, 1, "no tag with handle or name '7'"},
    {{"write", "@cfg", "nosuchtag", "1"}, 1, "no tag with handle or name 'nosuchtag'"},
    {{"write", "@fc4", "0", "1"}, 1, "FunctionCode 4, which the driver cannot write"},
    {{"check"}, 2, "mbm-host check: expects one CONFIG file"},
    {{"simulate", "--port", "70000"}, 2, "--port takes a number from 0 to 65535"},
    {{"simulate", "--port", "0", "--pty", "/tmp/x"}, 2, "--port and --pty exclude each other"},
    {{"simulate", "--bind", "999.1.1.1"}, 2, "--bind takes an IPv4 address"},
    {{"simulate", "--pty", "/nonexistent/dir/link"},
     1,
     "cannot create the link /nonexistent/dir/link"},
    {{"simulate", "--values", "/nonexistent/v.txt"}, 1, "cannot open /nonexistent/v.txt"},
    {{"simulate", "--values", "@values"}, 1, "v.txt:2: unknown table 'hold'"},
    {{"simulate", "--values", "@nan"}, 1, "n.txt:1: missing or malformed value"},
    {{"demo", "extra"}, 2, "unexpected argument 'extra'"},
    {{"--version"}, 0, "mbm-host " MBM_PROJECT_VERSION "\nplug-in: "},
    {{"check", "@cfg", "--plugin", "/nonexistent/p.so"}, 2, "--plugin does not apply"},
    {{"--plugin", "/nonexistent/p.so", "check", "@cfg"}, 2, "mbm-host check: --plugin does not"},
    {{"simulate", "--plugin", "/nonexistent/p.so"}, 2, "mbm-host simulate: --plugin does not"},
    {{"--plugin"}, 2, "--plugin needs a value"},
    {{"simulate", "--pty", "/tmp/x", "--unit", "0"}, 2, "--unit takes numbers from 1 to 247"},
    {{"simulate", "--pty", "/tmp/x", "--unit", "3,"}, 2, "--unit takes numbers from 1 to 247"},
};

class Cli : public ::testing::TestWithParam<CliCase> {};

TEST_P(Cli, AnswersAsDocumented) {
    mbm_test::ScratchDir dir;
    const std::string cfg = dir.write("c.xml", tooltest::config_xml(tooltest::sound_base()));
    tooltest::ConfigParts fc4 = tooltest::sound_base();
    fc4.strings = tooltest::str("s", 4, 0, 10, 4);
    const std::string fc4File = dir.write("fc4.xml", tooltest::config_xml(fc4));
    const std::string values = dir.write("v.txt", "holding 0 1\nhold 1 2\n");
    const std::string nan = dir.write("n.txt", "holding 0 nan\n");
    std::vector<std::string> args;
    for (const std::string& a : GetParam().args) {
        args.push_back(a == "@cfg"      ? cfg
                       : a == "@fc4"    ? fc4File
                       : a == "@values" ? values
                       : a == "@nan"    ? nan
                                        : a);
    }
    const auto result = tooltest::run_tool(args, 20000);
    EXPECT_EQ(result.status, GetParam().status) << result.out << result.err;
    EXPECT_NE((result.out + result.err).find(GetParam().expected), std::string::npos)
        << "stdout:\n"
        << result.out << "stderr:\n"
        << result.err;
}

INSTANTIATE_TEST_SUITE_P(Arguments, Cli, ::testing::ValuesIn(kCases));

}  // namespace
