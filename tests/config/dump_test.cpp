// The configuration dumps, compared message by message: a small configuration in full, empty
// tables, the INFO threshold, and a dump at the table limits that must not lose a line.
#include "config/dump.h"

#include <string>
#include <vector>

#include "common/stdout_capture.h"
#include "config/limits_dump.h"
#include "config/loader_fixture.h"
#include "config/log_lines.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Checks the text that loading a configuration writes to the log, message by message and in order.
// The cases load XML inside logged_while, which hands back the messages, and compare them with
// literal lists or with expected_limits_dump. This small configuration has one interface of each
// kind, two strings and three tags, and leaves attributes out so that defaults show in the dump.
// Two cases also change global state, an interface's type and the run flag, to reach branches that
// a plain load does not take.
const char* const kSmall =
    "<Drv LogLevel='2'/>"
    "<serial><interface Name='rtu0' COMPort='/dev/ttyS1' BaudRate='9600' DataBit='8'"
    " StopBit='1' StartBit='1' SlaveTimeout='200' PollDelay='50'/></serial>"
    "<tcp><interface Name='tcp0' IP='192.168.1.10' SubnetMask='255.255.255.0'"
    " GateWay='192.168.1.1' Port='502' SlaveTimeout='300' PollDelay='100'/></tcp>"
    "<modbusStr>"
    "<str Name='holding' SlaveID='1' FunctionCode='3' StartAddr='4294967295' No='10'"
    " InterfaceName='tcp0' InterfaceType='TCP' DataType='4' Enable='1'/>"
    "<str Name='coils' SlaveID='2' FunctionCode='1' StartAddr='0' No='8'"
    " InterfaceName='rtu0' InterfaceType='RTU' DataType='1' Enable='0'/>"
    "</modbusStr>"
    "<Tags>"
    "<Tag Name='counter' Type='AI' Address='40001' Period='1000' Init='1.5' Class='2' Log='1'"
    " Quality='5' Retain='1' ModbusStr='holding'/>"
    "<Tag Name='tcp0' Type='SYS' ModbusStr='SYSConfig'/>"
    "<Tag Name='pump' Type='coil' Address='3' Init='2.345' ModbusStr='holding'/>"
    "</Tags>";

// The dump's own lines are all DEBUG, so the lists need only the texts; a message of another level
// has to be written as a LogLine.
std::vector<LogLine> debug(const std::vector<std::string>& texts) {
    std::vector<LogLine> lines;
    for (const std::string& text : texts) lines.push_back(LogLine{"DEBUG", text});
    return lines;
}

TEST_F(ConfigLoaderTest, GoldenDumpOfASmallConfiguration) {
    // ASSERT_EQ inside a lambda leaves the lambda alone. After a failed load the test still goes
    // on to compare whatever was logged.
    const std::vector<LogLine> lines =
        logged_while(Logger::DEBUG, [] { ASSERT_EQ(load(kSmall), 0); });
    // Several values differ from the XML. StartAddr 4294967295 shows as -1, the missing ParityBit
    // as N, and the tag types AI, SYS and coil as 4, 1 and 6. Init 2.345 is printed with two
    // decimals as 2.35, and numbers left out of a tag show as 0. At the end the tags are grouped
    // by string: holding owns 0 and 2, coils none, and SYSConfig gets a group although no str
    // element declares it. There every index and the closing newline is a message of its own.
    const std::vector<LogLine> expected = debug({
        "=== Loaded Interfaces (2) ===\n",
        "Interface [0]:\n",
        "  Name        : rtu0\n",
        "  Type        : SERIAL\n",
        "  COM Port    : /dev/ttyS1\n",
        "  Baud Rate   : 9600\n",
        "  Data Bits   : 8\n",
        "  Parity Bit  : N\n",
        "  Stop Bit    : 1\n",
        "  Start Bit   : 1\n",
        "  Slave Timeout   : 200\n",
        "  Poll delay   : 50\n",
        "------------------------------\n",
        "Interface [1]:\n",
        "  Name        : tcp0\n",
        "  Type        : TCP\n",
        "  IP Address  : 192.168.1.10\n",
        "  Subnet Mask : 255.255.255.0\n",
        "  Gateway     : 192.168.1.1\n",
        "  Port        : 502\n",
        "  Slave Timeout   : 300\n",
        "  Poll delay   : 100\n",
        "------------------------------\n",
        "=== Loaded Modbus Strings (2) ===\n",
        "String[0]:\n",
        "  Name\t\t\t\t\t: holding\n",
        "  Slave ID\t\t\t\t: 1\n",
        "  Function Code\t\t\t: 3\n",
        "  Start Address\t\t\t: -1\n",
        "  Register Count\t\t: 10\n",
        "  Interface Type\t\t: TCP\n",
        "  Interface Name\t\t: tcp0\n",
        "  Data Type\t\t\t\t: 4\n",
        "  string write flag     : 0\n",
        "  string Enble/disable     : 1\n",
        "----------------------------------\n",
        "String[1]:\n",
        "  Name\t\t\t\t\t: coils\n",
        "  Slave ID\t\t\t\t: 2\n",
        "  Function Code\t\t\t: 1\n",
        "  Start Address\t\t\t: 0\n",
        "  Register Count\t\t: 8\n",
        "  Interface Type\t\t: RTU\n",
        "  Interface Name\t\t: rtu0\n",
        "  Data Type\t\t\t\t: 1\n",
        "  string write flag     : 0\n",
        "  string Enble/disable     : 0\n",
        "----------------------------------\n",
        "=== Loaded Tags (3) ===\n",
        "Tag [0]:\n",
        "  Name       : counter\n",
        "  Type       : 4\n",
        "  Address    : 40001\n",
        "  Period     : 1000 ms\n",
        "  Init Value : 1.50\n",
        "  Class      : 2\n",
        "  Log Enable : 1\n",
        "  ModbusStr  : holding\n",
        "  Quality    : 5\n",
        "  Retain     : 1\n",
        "------------------------------\n",
        "Tag [1]:\n",
        "  Name       : tcp0\n",
        "  Type       : 1\n",
        "  Address    : 0\n",
        "  Period     : 0 ms\n",
        "  Init Value : 0.00\n",
        "  Class      : 0\n",
        "  Log Enable : 0\n",
        "  ModbusStr  : SYSConfig\n",
        "  Quality    : 0\n",
        "  Retain     : 0\n",
        "------------------------------\n",
        "Tag [2]:\n",
        "  Name       : pump\n",
        "  Type       : 6\n",
        "  Address    : 3\n",
        "  Period     : 0 ms\n",
        "  Init Value : 2.35\n",
        "  Class      : 0\n",
        "  Log Enable : 0\n",
        "  ModbusStr  : holding\n",
        "  Quality    : 0\n",
        "  Retain     : 0\n",
        "------------------------------\n",
        "ModbusStr [holding] has 2 tag(s). Indices: ",
        "0 ",
        "2 ",
        "\n",
        "ModbusStr [coils] has 0 tag(s). Indices: ",
        "\n",
        "ModbusStr [SYSConfig] has 1 tag(s). Indices: ",
        "1 ",
        "\n",
    });
    // Stops here when a message is missing or extra, since the loop below indexes both lists with
    // the same i.
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[i], expected[i]) << i;
}

TEST_F(ConfigLoaderTest, DumpsOfEmptyTablesAndAboveDebug) {
    // With nothing to load, the section headers still appear with a count of 0. The missing Tags
    // section is reported at INFO, before the tag header.
    EXPECT_THAT(logged_while(Logger::DEBUG, [] { ASSERT_EQ(load(""), 0); }),
                ElementsAre(LogLine{"DEBUG", "=== Loaded Interfaces (0) ===\n"},
                            LogLine{"DEBUG", "=== Loaded Modbus Strings (0) ===\n"},
                            LogLine{"INFO", "No <Tags> section found.\n"},
                            LogLine{"DEBUG", "=== Loaded Tags (0) ===\n"}));
    // The same file that fills the golden list gives nothing at INFO: the dump is all DEBUG, and
    // having a Tags section avoids the INFO line.
    EXPECT_THAT(logged_while(Logger::INFO, [] { ASSERT_EQ(load(kSmall), 0); }), IsEmpty());
}

TEST_F(ConfigLoaderTest, InterfaceOfUnknownTypeShowsItsNameOnly) {
    ASSERT_EQ(load("<tcp><interface Name='odd' IP='1.2.3.4'/></tcp>"), 0);
    // The type is changed after a normal load, and print_interfaces is called directly, so the
    // load's own dump stays out of the comparison. Type 7 gets neither the serial nor the TCP
    // fields, but the name and the closing rule remain.
    g_interfaces[0].type = 7;
    EXPECT_THAT(
        logged_while(Logger::DEBUG, [] { print_interfaces(); }),
        ElementsAreArray(debug({"=== Loaded Interfaces (1) ===\n", "Interface [0]:\n",
                                "  Name        : odd\n", "------------------------------\n"})));
}

// stop() waits for the startup thread, so a dump of a stopped run ends at once: headers only.
TEST_F(ConfigLoaderTest, DumpEndsWhenTheRunIsStopped) {
    // Lowers the global run flag for this test and raises it again on every way out of the body, a
    // failed assertion included. Left down, it would cut the dumps of later tests short too.
    struct RunFlagDown {
        RunFlagDown() { ModbusDrvRunning.store(false); }
        ~RunFlagDown() { ModbusDrvRunning.store(true); }
    } stopped;
    // The headers still carry the full counts 2, 2 and 3; what the lowered flag removes is the
    // entries and the index lists.
    EXPECT_THAT(logged_while(Logger::DEBUG, [] { ASSERT_EQ(load(kSmall), 0); }),
                ElementsAreArray(
                    debug({"=== Loaded Interfaces (2) ===\n", "=== Loaded Modbus Strings (2) ===\n",
                           "=== Loaded Tags (3) ===\n"})));
    // The flag cuts the dump and not the load: all three tags are in the table, and string 0 still
    // lists tags 0 and 2.
    EXPECT_EQ(g_tagSet.count.load(), 3);
    EXPECT_THAT(listed(0), ElementsAre(0, 2));
}

// About 53,000 messages, far more than the logger's queue holds: every one must reach the output.
TEST_F(ConfigLoaderTest, DumpAtTheLimitsIsComplete) {
    const std::vector<int> ports = {1502, 1503, 1504, 1505, 1506};
    // Created before the logging starts, so the whole dump goes to the temporary file. The
    // messages are then read back from there and not from the return value of logged_while,
    // because this case is about what reaches the output.
    StdoutCapture out;
    logged_while(Logger::DEBUG, [&] {
        Re_init_all_globle_variable();
        ASSERT_EQ(load_file(limits_config(2, ports)), 0);
    });
    // text() puts the real standard output back before reading the file, so the gtest reports that
    // follow go to the usual place.
    const std::vector<LogLine> printed = messages_of_stdout(out.text());
    const std::vector<LogLine> expected = expected_limits_dump(ports);
    ASSERT_EQ(printed.size(), expected.size());
    // ASSERT stops at the first difference; one shifted message would otherwise report tens of
    // thousands of failures.
    for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(printed[i], expected[i]) << i;
}

}  // namespace
