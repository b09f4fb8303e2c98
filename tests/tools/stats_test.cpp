// mbm-host and the run counters: the counter lines above the table, the "stats" object of --json,
// the failing strings named when --once fails, the files that get no counters, and `check` on
// Stat attributes. One test thread; slaves are `simulate` children on free loopback ports.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "live_fixture.h"

namespace {

using tooltest::AgainstSimulator;
using tooltest::config_xml;
using tooltest::ConfigParts;
using tooltest::str;
using tooltest::tag;
using tooltest::tcp_interface;

std::string json_object(const std::string& out) {
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line[0] == '{') return line;
    }
    return "";
}

// The number after "name": in the first object of the list whose "name" is target.
double counter_in(const std::string& json, const std::string& target, const std::string& name) {
    const std::size_t at = json.find("{\"name\":\"" + target + "\"");
    if (at == std::string::npos) return -1;
    const std::size_t end = json.find('}', at);
    std::smatch match;
    const std::string object = json.substr(at, end - at);
    if (!std::regex_search(object, match, std::regex("\"" + name + "\":([0-9.e+-]+)"))) return -1;
    return std::stod(match[1]);
}

TEST_F(AgainstSimulator, RunShowsEachInterfacesCountersAboveTheTable) {
    const auto result = tooltest::run_tool({"run", config_, "--once"});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    const std::regex line(
        R"(stats a: (\d+) requests, 0 failures, 0 timeouts, 0 reconnects, response mean [0-9.]+ ms, max [0-9.]+ ms)");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(result.out, match, line)) << result.out;
    EXPECT_GT(std::stoi(match[1]), 0);
    EXPECT_LT(result.out.find("stats a:"), result.out.find("handle  name")) << result.out;
    EXPECT_EQ(result.out.find("FAILING"), std::string::npos) << result.out;
    // The file's own tags keep their handles: the added counter tags are not rows of the table.
    EXPECT_NE(result.out.find("10 tags"), std::string::npos) << result.out;
}

TEST_F(AgainstSimulator, JsonCarriesEveryCounterOfEachInterfaceAndServedString) {
    const auto result = tooltest::run_tool({"run", config_, "--once", "--json"});
    ASSERT_EQ(result.status, 0) << result.err;
    const std::string json = json_object(result.out);
    ASSERT_NE(json.find(",\"stats\":{\"interfaces\":[{\"name\":\"a\""), std::string::npos) << json;
    for (const char* counter :
         {"requests", "responses", "failures", "timeouts", "exceptions", "reconnects", "writes",
          "writeFailures", "writesDropped", "lastResponseMs", "maxResponseMs", "meanResponseMs",
          "consecutiveFailures"}) {
        EXPECT_GE(counter_in(json, "a", counter), 0) << counter << "\n" << json;
        EXPECT_GE(counter_in(json, "words", counter), 0) << counter << "\n" << json;
    }
    const double requests = counter_in(json, "a", "requests");
    EXPECT_GT(requests, 0);
    EXPECT_EQ(counter_in(json, "a", "responses"), requests);
    EXPECT_NE(json.find("{\"name\":\"words\",\"interface\":\"a\",\"failing\":false"),
              std::string::npos)
        << json;
    // Disabled strings and strings on no interface are read by nobody and have no counters.
    EXPECT_EQ(json.find("{\"name\":\"off\""), std::string::npos) << json;
    EXPECT_EQ(json.find("{\"name\":\"lost\""), std::string::npos) << json;
}

// Nothing listens on the port: every read fails, --once exits 1 and names the failing string.
TEST(RunStats, OnceNamesTheFailingStringsWhenItFails) {
    mbm_test::ScratchDir dir;
    ConfigParts p;
    p.tcp = tcp_interface("a", mbm_test::free_tcp_port(), 200);
    p.strings = str("words", 3, 0, 2, 4);
    p.tags = tag("counter", 0, "words");
    const auto result = tooltest::run_tool({"run", dir.write("dead.xml", config_xml(p)), "--once"});
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_NE(result.err.find("1 polled tag is bad (string words (a) fails: "), std::string::npos)
        << result.err;
    EXPECT_NE(result.out.find("  FAILING string words: "), std::string::npos) << result.out;
}

// Files whose own tags would change meaning if a "SYSConfig" string were added or enabled get no
// counters, and the table says why.
TEST(RunStats, FilesWhoseLinkStringCannotServeCountersGetANote) {
    struct Case {
        const char* name;
        std::string strings;
        std::string tags;
        const char* note;
    };
    const Case cases[] = {
        {"disabled link string",
         str("words", 3, 0, 2, 4) + "<str Name=\"SYSConfig\" Enable=\"0\"/>\n",
         tag("counter", 0, "words"), "the file's SYSConfig string is disabled"},
        {"link tags without a link string", str("words", 3, 0, 2, 4),
         tag("counter", 0, "words") + tag("a", 0, "SYSConfig"),
         "the file's SYSConfig tags name no declared SYSConfig string"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mbm_test::ScratchDir dir;
        ConfigParts p;
        p.tcp = tcp_interface("a", mbm_test::free_tcp_port(), 200);
        p.strings = c.strings;
        p.tags = c.tags;
        const auto result =
            tooltest::run_tool({"run", dir.write("c.xml", config_xml(p)), "--once"});
        EXPECT_NE(result.out.find(std::string("counters not shown: ") + c.note), std::string::npos)
            << result.out;
        EXPECT_EQ(result.out.find("stats a:"), std::string::npos) << result.out;
    }
}

TEST(CheckStats, ReportsStatsThatNameNoCounterOrNothing) {
    mbm_test::ScratchDir dir;
    ConfigParts p;
    p.tcp = tcp_interface("a", 1502);
    p.strings = str("words", 3, 0, 2, 4) + "<str Name=\"SYSConfig\" Enable=\"1\"/>\n";
    p.tags = tag("counter", 0, "words") +
             "<Tag Name=\"a\" ModbusStr=\"SYSConfig\" Stat=\"timeouts\"/>\n"
             "<Tag Name=\"words\" ModbusStr=\"SYSConfig\" Stat=\"meanResponseMs\"/>\n"
             "<Tag Name=\"a\" ModbusStr=\"SYSConfig\" Stat=\"Timeouts\"/>\n"
             "<Tag Name=\"nowhere\" ModbusStr=\"SYSConfig\" Stat=\"requests\"/>\n";
    const auto result = tooltest::run_tool({"check", dir.write("c.xml", config_xml(p))});
    EXPECT_EQ(result.status, 1) << result.out;
    EXPECT_NE(result.out.find("error: tag \"a\" (handle 3): Stat \"Timeouts\" names no counter "
                              "(did you mean \"timeouts\"?)"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("error: tag \"nowhere\" (handle 4): Stat \"requests\" needs an "
                              "interface or a string"),
              std::string::npos)
        << result.out;
    // The good ones are neither link tags named like no interface nor duplicate names.
    EXPECT_EQ(result.out.find("link tag \"words\""), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("duplicate tag name \"a\""), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("result: 2 errors"), std::string::npos) << result.out;
}

}  // namespace
