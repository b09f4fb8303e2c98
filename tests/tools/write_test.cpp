// `mbm-host write` against a live `simulate` child: the driver's reason for a refusal, a write
// the slave took but the driver cannot read back, a value the slave held already.
#include <gtest/gtest.h>

#include "live_fixture.h"

namespace {

using tooltest::AgainstSimulator;

struct RefusalCase {
    const char* tag;
    const char* reason;  // what the tool must name, after "refused the write to tag N (name): "
};

const RefusalCase kRefusals[] = {
    {"raw", "DataType code 0 of string \"raw\" has no write encoding"},
    {"off_tag", "the string \"off\" is disabled (Enable 0)"},
    {"lost_tag", "no interface is named \"nowhere\" of string \"lost\""},
};

TEST_F(AgainstSimulator, WriteNamesTheDriversReasonForARefusal) {
    for (const RefusalCase& c : kRefusals) {
        const auto result = tooltest::run_tool({"write", config_, c.tag, "5"});
        EXPECT_EQ(result.status, 1) << c.tag << "\n" << result.out << result.err;
        EXPECT_NE(result.err.find(std::string("): ") + c.reason), std::string::npos)
            << c.tag << "\n"
            << result.err;
        EXPECT_EQ(result.err.find("pending writes"), std::string::npos) << result.err;
    }
}

// With WARN let through, the reason is the driver's own line, word for word.
TEST_F(AgainstSimulator, WriteQuotesTheDriversOwnReasonWhenItsLogShowsIt) {
    std::string xml = tooltest::live_config(simulator_->port());
    xml.replace(xml.find("LogLevel=\"4\""), 12, "LogLevel=\"3\"");
    const std::string config = dir_.write("warn.xml", xml);
    const struct {
        const char* tag;
        const char* reason;
    } cases[] = {
        {"off_tag", "the string is disabled (Enable 0) (the driver's reason)"},
        {"lost_tag", "no interface has its Name (the driver's reason)"},
    };
    for (const auto& c : cases) {
        const auto result = tooltest::run_tool({"write", config, c.tag, "5"});
        EXPECT_EQ(result.status, 1) << c.tag << "\n" << result.out << result.err;
        EXPECT_NE(result.err.find(std::string("): ") + c.reason), std::string::npos)
            << c.tag << "\n"
            << result.err;
        // The driver's line still reaches standard output.
        EXPECT_NE(result.out.find("are refused: "), std::string::npos) << result.out;
    }
}

// A 32-bit tag at 65535 would spill onto register 65536, which no slave has: the driver refuses
// it, and the tool names why both from the driver's line and, with WARN hidden, by itself.
TEST_F(AgainstSimulator, WriteBeyondTheModbusAddressesNamesTheReason) {
    std::string xml = tooltest::live_config(simulator_->port());
    xml.insert(xml.find("</Tags>"), tooltest::tag("far", 65535, "energy"));
    const struct {
        const char* logLevel;
        const char* reason;
    } cases[] = {
        {"LogLevel=\"4\"",
         "Address 65535 of tag \"far\" lies beyond the Modbus addresses (its last register would "
         "be 65536, above 65535)"},
        {"LogLevel=\"3\"",
         "a tag's address lies beyond the Modbus addresses (0 to 65535) (the driver's reason)"},
    };
    for (const auto& c : cases) {
        std::string variant = xml;
        variant.replace(variant.find("LogLevel=\"4\""), 12, c.logLevel);
        const auto result =
            tooltest::run_tool({"write", dir_.write("far.xml", variant), "far", "5"});
        EXPECT_EQ(result.status, 1) << c.logLevel << "\n" << result.out << result.err;
        EXPECT_NE(result.err.find(std::string("): ") + c.reason), std::string::npos)
            << c.logLevel << "\n"
            << result.err;
    }
    EXPECT_FALSE(simulator_->process().wait_for_output("write fc=16 addr=65535", 500))
        << simulator_->process().out();
}

TEST_F(AgainstSimulator, WriteOutsideTheBlockReachesTheSlaveAndSaysItIsUnconfirmed) {
    // DataType 4 sends 77 (0x004D) with its bytes exchanged: 0x4D00.
    const auto result = tooltest::run_tool({"write", config_, "beyond", "77"});
    EXPECT_EQ(result.status, 3) << result.out << result.err;
    EXPECT_NE(result.err.find("sent with the next pass of string \"words\""), std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("Address 5 lies outside the block"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("never sent"), std::string::npos) << result.err;
    EXPECT_TRUE(simulator_->process().wait_for_output("write fc=6 addr=5 values=19712", 2000))
        << simulator_->process().out();
}

TEST_F(AgainstSimulator, WriteOfTheValueHeldAlreadySaysSo) {
    const auto result = tooltest::run_tool({"write", config_, "relay", "1"});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("the slave now holds 1 "), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("note: it held 1 before the write too"), std::string::npos)
        << result.out;
    EXPECT_TRUE(simulator_->process().wait_for_output("write fc=5 addr=2 values=1", 2000))
        << simulator_->process().out();
}

}  // namespace
