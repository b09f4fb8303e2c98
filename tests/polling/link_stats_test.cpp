// The run's counters, read as Stat tags through the built plug-in, against what a recording slave
// saw, and the state lines that a slave going silent, answering with exceptions or refusing
// connections leaves in the log: once per change, whatever the number of failing passes.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fault_slave.h"
#include "host_harness.h"
#include "support/config_xml.h"
#include "support/plugin.h"
#include "support/scratch_dir.h"
#include "support/wait.h"

using namespace mbm_test;
using namespace std::chrono_literals;

namespace {

const char* const kCounters[] = {
    "requests",   "responses",           "failures",       "timeouts",     "exceptions",
    "reconnects", "consecutiveFailures", "meanResponseMs", "maxResponseMs"};
constexpr int kCounterCount = sizeof kCounters / sizeof kCounters[0];
const char* const kTargets[] = {"line", "s0", "s1"};  // the interface, then its two strings
constexpr int kFirstStatHandle = 2;                   // handles 0 and 1 are the strings' tags

int stat_handle(int target, int counter) {
    return kFirstStatHandle + target * kCounterCount + counter;
}

// Handles behind the counter tags: the tags the configuration gets wrong, and the link tag.
constexpr int kMisspeltStat = kFirstStatHandle + 3 * kCounterCount;
constexpr int kNamesNothing = kMisspeltStat + 1;
constexpr int kLinkTag = kMisspeltStat + 2;

// One TCP interface with two strings; the "SYSConfig" string comes last, so its tags are refreshed
// after every transaction of a pass and before the pass's pause.
std::string config(int port) {
    ConfigXml x;
    x.drv({{"LogLevel", 1}}).tcp("line", port, {{"SlaveTimeout", 150}, {"PollDelay", 0}});
    for (int s = 0; s < 2; ++s) {
        x.str("s" + std::to_string(s), "line", {{"StartAddr", 10 * s}, {"No", 4}});
    }
    x.sys_config();
    for (int s = 0; s < 2; ++s) {
        x.tag("t" + std::to_string(s), 10 * s, "s" + std::to_string(s), {{"Type", "AO"}});
    }
    for (const char* target : kTargets) {
        for (const char* counter : kCounters) x.sys_tag(target, {{"Stat", counter}});
    }
    return x.sys_tag("line", {{"Stat", "Requests"}})
        .sys_tag("nowhere", {{"Stat", "requests"}})
        .sys_tag("line")
        .text();
}

// The counters and the slave's own record, taken together in the pause after a pass.
struct Snapshot {
    int slaveRequests = 0;
    int slaveConnections = 0;
    double stat[3][kCounterCount] = {};
    int64_t stamp = 0;

    double of(int target, const char* counter) const {
        for (int c = 0; c < kCounterCount; ++c) {
            if (std::string(kCounters[c]) == counter) return stat[target][c];
        }
        ADD_FAILURE() << "no counter " << counter;
        return 0;
    }
};

class LinkStats : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = dir_.write("stats.xml", config(slave_.port()));
        output_ = dir_.path() + "/stdout.txt";
        driver_ = plugin_.create();
    }
    void TearDown() override { plugin_.destroy(driver_); }

    // Waits for `passes` refreshes of the counter tags, then takes a snapshot a moment later
    // (the pass pause is 500 ms; the tags of one refresh are written within microseconds).
    Snapshot after_passes(int passes) {
        for (int p = 0; p < passes; ++p) {
            const int64_t before = read_tag(driver_, stat_handle(0, 0)).timestamp;
            EXPECT_TRUE(wait_until(
                [&] { return read_tag(driver_, stat_handle(0, 0)).timestamp != before; }, 15s));
        }
        std::this_thread::sleep_for(30ms);
        Snapshot s;
        s.slaveRequests = slave_.request_count();
        s.slaveConnections = slave_.accepted_connections();
        for (int t = 0; t < 3; ++t) {
            for (int c = 0; c < kCounterCount; ++c) {
                const TagView view = read_tag(driver_, stat_handle(t, c));
                EXPECT_EQ(view.quality, 0) << kTargets[t] << "." << kCounters[c];
                s.stat[t][c] = view.value;
            }
        }
        s.stamp = read_tag(driver_, stat_handle(0, 0)).timestamp;
        return s;
    }

    // Passes until the interface has counted one more reconnect than in `from`, then one more.
    Snapshot after_reconnect(const Snapshot& from) {
        Snapshot s;
        for (int p = 0; p < 12; ++p) {
            s = after_passes(1);
            if (s.of(0, "reconnects") > from.of(0, "reconnects")) break;
        }
        return after_passes(1);
    }

    std::vector<std::string> log_lines() const {
        std::vector<std::string> lines;
        std::ifstream in(output_);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    FaultSlave slave_;
    ScratchDir dir_;
    std::string path_;
    std::string output_;
    Plugin plugin_;
    IDDriver* driver_ = nullptr;
};

// What changed in each counter between two snapshots, and on the slave.
struct Delta {
    const Snapshot& a;
    const Snapshot& b;
    double operator()(int target, const char* counter) const {
        return b.of(target, counter) - a.of(target, counter);
    }
    int requests() const { return b.slaveRequests - a.slaveRequests; }
    int connections() const { return b.slaveConnections - a.slaveConnections; }
};

void expect_strings_add_up(const Snapshot& s) {
    for (const char* counter :
         {"requests", "responses", "failures", "timeouts", "exceptions", "reconnects"}) {
        EXPECT_EQ(s.of(0, counter), s.of(1, counter) + s.of(2, counter)) << counter;
    }
}

TEST_F(LinkStats, CountersAgreeWithTheSlavesRecordAndEachChangeIsLoggedOnce) {
    Snapshot start, healthy, silent, recovered, exceptions, healthyAgain;
    {
        QuietStdout toFile(output_);
        driver_->start(path_);
        start = after_passes(1);
        healthy = after_passes(2);
        slave_.set_fault(Fault::Silent);  // in the pass pause: the next request meets it
        silent = after_reconnect(healthy);
        slave_.set_fault(Fault::None);
        recovered = after_passes(2);
        slave_.set_exception_code(2);  // illegal data address
        slave_.set_fault(Fault::Exception);
        exceptions = after_reconnect(recovered);
        slave_.set_fault(Fault::None);
        healthyAgain = after_passes(2);
        driver_->stop();
    }

    // From the run's start: every request the slave saw was counted once.
    EXPECT_EQ(healthyAgain.of(0, "requests"), healthyAgain.slaveRequests);
    EXPECT_EQ(healthyAgain.of(0, "reconnects"), healthyAgain.slaveConnections - 1);
    for (const Snapshot* s : {&start, &healthy, &silent, &recovered, &exceptions, &healthyAgain}) {
        EXPECT_EQ(s->of(0, "requests"), s->slaveRequests);
        expect_strings_add_up(*s);
    }

    const Delta good{start, healthy};
    EXPECT_GT(good.requests(), 0);
    EXPECT_EQ(good(0, "responses"), good.requests());
    EXPECT_EQ(good(0, "failures"), 0);
    EXPECT_GT(healthy.of(0, "meanResponseMs"), 0);
    EXPECT_LE(healthy.of(0, "meanResponseMs"), healthy.of(0, "maxResponseMs"));

    const Delta quiet{healthy, silent};
    EXPECT_GE(quiet.requests(), 5);
    EXPECT_EQ(quiet(0, "requests"), quiet.requests());
    EXPECT_EQ(quiet(0, "timeouts"), quiet.requests()) << "each silent request timed out";
    EXPECT_EQ(quiet(0, "failures"), quiet.requests());
    EXPECT_EQ(quiet(0, "responses"), 0);
    EXPECT_EQ(quiet(0, "exceptions"), 0);
    EXPECT_GE(quiet.connections(), 1);
    EXPECT_EQ(quiet(0, "reconnects"), quiet.connections());
    EXPECT_GT(silent.of(0, "consecutiveFailures"), 0);

    const Delta back{silent, recovered};
    EXPECT_EQ(back(0, "responses"), back.requests());
    EXPECT_EQ(recovered.of(0, "consecutiveFailures"), 0);

    const Delta refused{recovered, exceptions};
    EXPECT_GE(refused.requests(), 5);
    EXPECT_EQ(refused(0, "exceptions"), refused.requests()) << "each reply was an exception";
    EXPECT_EQ(refused(0, "failures"), refused.requests());
    EXPECT_EQ(refused(0, "timeouts"), 0);
    EXPECT_EQ(refused(0, "reconnects"), refused.connections());

    // Each string stopped answering twice and answered again twice; each line names how many
    // reads had failed in a row, which is what the string's own counter went up by.
    const std::vector<std::string> lines = log_lines();
    for (int s = 1; s <= 2; ++s) {
        const std::string name = std::string("[line] String ") + kTargets[s] + " (slave 1) ";
        const std::regex again(std::regex_replace(name, std::regex(R"([\[\]\(\)])"), R"(\$&)") +
                               R"(answers again after (\d+) failed reads)");
        std::vector<std::string> stopped;
        std::vector<int> failedReads;
        for (const std::string& line : lines) {
            std::smatch match;
            if (line.find(name + "stopped answering: ") != std::string::npos) {
                EXPECT_NE(line.find("[WARN]"), std::string::npos) << line;
                stopped.push_back(line);
            }
            if (std::regex_search(line, match, again)) {
                EXPECT_NE(line.find("[INFO]"), std::string::npos) << line;
                failedReads.push_back(std::stoi(match[1]));
            }
        }
        ASSERT_EQ(stopped.size(), 2u) << name;
        EXPECT_NE(stopped[0].find("timed out; its tags read as failed"), std::string::npos)
            << stopped[0];
        EXPECT_NE(stopped[1].find("Illegal data address"), std::string::npos) << stopped[1];
        ASSERT_EQ(failedReads.size(), 2u) << name;
        const Delta silentPhase{healthy, recovered};
        const Delta exceptionPhase{recovered, healthyAgain};
        EXPECT_EQ(failedReads[0], silentPhase(s, "failures"));
        EXPECT_EQ(failedReads[1], exceptionPhase(s, "failures"));
    }
}

// A link that goes down is reported once with its cause, however many connects fail after it,
// and once when it is up again; the reconnect attempts are counted although the slave saw none.
TEST_F(LinkStats, ALinkDownAndUpIsLoggedOncePerChange) {
    Snapshot up, down, again;
    {
        QuietStdout toFile(output_);
        driver_->start(path_);
        up = after_passes(1);
        slave_.set_fault(Fault::Refuse);
        down = after_passes(4);
        slave_.set_fault(Fault::None);
        again = after_passes(3);
        driver_->stop();
    }
    EXPECT_GE(down.of(0, "reconnects") - up.of(0, "reconnects"), 3);
    EXPECT_EQ(down.of(0, "requests"), down.slaveRequests) << "no request went out without a link";
    EXPECT_GT(again.of(0, "responses"), down.of(0, "responses"));
    int downLines = 0;
    int upLines = 0;
    for (const std::string& line : log_lines()) {
        if (line.find("[line] Link down: ") != std::string::npos) {
            ++downLines;
            EXPECT_NE(line.find("[WARN]"), std::string::npos) << line;
        }
        if (line.find("[line] Link up again") != std::string::npos) {
            ++upLines;
            EXPECT_NE(line.find("[INFO]"), std::string::npos) << line;
        }
    }
    EXPECT_EQ(downLines, 1);
    EXPECT_EQ(upLines, 1);
}

// Stat tags the configuration gets wrong stay bad; a "SYSConfig" tag without Stat keeps showing
// the link; the counter tags are good and timestamped at each refresh.
TEST_F(LinkStats, StatTagsThatNameNoCounterOrNoTargetStayBad) {
    TagView misspelt, nothing, link, counter;
    {
        QuietStdout toFile(output_);
        driver_->start(path_);
        after_passes(2);
        misspelt = read_tag(driver_, kMisspeltStat);
        nothing = read_tag(driver_, kNamesNothing);
        link = read_tag(driver_, kLinkTag);
        counter = read_tag(driver_, stat_handle(1, 0));
        driver_->stop();
    }
    EXPECT_EQ(misspelt.quality & 0x40, 0x40);
    EXPECT_EQ(misspelt.timestamp, 0);
    EXPECT_EQ(nothing.quality & 0x40, 0x40);
    EXPECT_EQ(link.value, 1.0);
    EXPECT_EQ(counter.quality, 0);
    EXPECT_GT(counter.value, 0);
    EXPECT_GT(counter.timestamp, 0);
    int misspeltLines = 0;
    int nothingLines = 0;
    for (const std::string& line : log_lines()) {
        if (line.find("Tag line: Stat \"Requests\" names no counter") != std::string::npos) {
            ++misspeltLines;
        }
        if (line.find("Tag nowhere: Stat \"requests\" names no interface or string") !=
            std::string::npos) {
            ++nothingLines;
        }
    }
    EXPECT_EQ(misspeltLines, 1);
    EXPECT_EQ(nothingLines, 1);
}

}  // namespace
