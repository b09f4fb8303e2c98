// `mbm-host check` on the pace attributes: the expected pass time and refresh period it prints per
// interface, and its warnings on demotion asked for by half and refused line settings.
#include <gtest/gtest.h>

#include "tool_process.h"

namespace {

// Builds a whole file around one serial and one TCP interface. The two arguments go unchecked into
// the interface elements, so each must be well-formed attributes that repeat none already set
// there; an empty one leaves the driver's defaults in force.
std::string config(const std::string& serialAttributes, const std::string& tcpAttributes) {
    // The reads on "line" fix the expected wire time: 125 registers take an 8-byte request and a
    // 255-byte reply, 263 characters, and 16 coils take 8 + 7 = 15. Changing a count, the baud
    // rate or the parity changes the numbers in kCases.
    return "<?xml version=\"1.0\"?>\n<Options>\n  <serial>\n"
           "    <interface Name=\"line\" COMPort=\"/dev/null\" BaudRate=\"9600\" DataBit=\"8\" "
           "StopBit=\"1\" ParityBit=\"E\" SlaveTimeout=\"500\" PollDelay=\"10\" " +
           serialAttributes +
           "/>\n  </serial>\n  <tcp>\n"
           "    <interface Name=\"plc\" IP=\"127.0.0.1\" Port=\"502\" SlaveTimeout=\"300\" "
           "PollDelay=\"0\" " +
           tcpAttributes +
           "/>\n  </tcp>\n  <modbusStr>\n"
           "    <str Name=\"a\" SlaveID=\"1\" FunctionCode=\"3\" StartAddr=\"0\" No=\"125\" "
           "InterfaceName=\"line\" DataType=\"4\" Enable=\"1\"/>\n"
           "    <str Name=\"b\" SlaveID=\"2\" FunctionCode=\"1\" StartAddr=\"0\" No=\"16\" "
           "InterfaceName=\"line\" DataType=\"4\" Enable=\"1\"/>\n"
           "    <str Name=\"c\" SlaveID=\"1\" FunctionCode=\"3\" StartAddr=\"0\" No=\"10\" "
           "InterfaceName=\"plc\" DataType=\"4\" Enable=\"1\"/>\n"
           "  </modbusStr>\n</Options>\n";
}

// At 9600 baud 8E1 (11 bits a character, a 4.01 ms silence after each frame) the two reads take
// 263 and 15 characters, 309.4 + 25.2 ms with their silences. Independent arithmetic here.
struct PaceCase {
    // Ends up in the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    const char* serial;
    const char* tcp;
    std::vector<std::string> expected;  // substrings of the output
    // Must appear nowhere in the output, for either interface; an empty list checks nothing.
    std::vector<std::string> absent;
};
const PaceCase kCases[] = {
    {"defaults",
     "",
     "",
     {"a pass takes at least 1054.6 ms, so each tag refreshes every 1054.6 ms at best\n",
      "  pace: SlavePause 100 ms (default), PassPause 500 ms (default); reads on the wire 334.6 ms "
      "a pass at 9600 baud, 11 bits a character, 4.01 ms silence after each frame\n",
      "a pass takes at least 600.0 ms, so each tag refreshes every 600.0 ms at best (plus the "
      "slaves' answer times)\n",
      "result: 0 errors, 0 warnings"},
     {"skipped for"}},
    {"given",
     "SlavePause=\"0\" PassPause=\"-5\" DemoteAfter=\"3\" DemoteFor=\"10000\"",
     "SlavePause=\"20\" PassPause=\"50\"",
     {"a pass takes at least 354.6 ms", "pace: SlavePause 0 ms, PassPause 0 ms; reads on the wire",
      "; a string failing 3 reads in a row is skipped for 10000 ms\n",
      "a pass takes at least 70.0 ms", "pace: SlavePause 20 ms, PassPause 50 ms\n",
      "result: 0 errors, 0 warnings"},
     {}},
    {"half_demotion_and_refused_line_settings",
     "DemoteFor=\"1000\" RS485=\"2\" RTSDelay=\"-3\"",
     "DemoteAfter=\"2\"",
     {"warning: interface \"line\": demotion needs both DemoteAfter and DemoteFor above 0",
      "warning: interface \"plc\": demotion needs both DemoteAfter and DemoteFor above 0",
      "warning: interface \"line\": RS485 is 1 (RS-485) or 0 (RS-232); the driver refuses 2",
      "warning: interface \"line\": RTSDelay -3 is negative; the driver refuses it",
      "result: 0 errors, 4 warnings"},
     {"skipped for"}},
};

class PaceCheck : public ::testing::TestWithParam<PaceCase> {};

TEST_P(PaceCheck, PrintsPassTimeRefreshPeriodAndFindings) {
    const PaceCase& c = GetParam();
    mbm_test::ScratchDir dir;
    const auto result = tooltest::run_tool({"check", dir.write("c.xml", config(c.serial, c.tcp))});
    // Warnings alone keep the status at 0: the last case expects four of them and still passes
    // here.
    EXPECT_EQ(result.status, 0) << result.out;
    for (const std::string& text : c.expected) {
        // The search covers the whole output in no order, so only the text itself ties a line to
        // its interface.
        EXPECT_NE(result.out.find(text), std::string::npos) << text << "\n---\n" << result.out;
    }
    for (const std::string& text : c.absent) {
        EXPECT_EQ(result.out.find(text), std::string::npos) << text << "\n---\n" << result.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Interfaces, PaceCheck, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
