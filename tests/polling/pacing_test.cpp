// Pacing, RTU silence and demotion through the plug-in (dlopen, as a host), seen on the wire: the
// slaves' own receive times. Test thread plus the slaves' server threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/stdout_capture.h"
#include "config/config_files.h"
#include "pty_pair.h"
#include "support/config_xml.h"
#include "support/plugin.h"
#include "support/wait.h"
#include "test_slave.h"
#include "wire_slave.h"

using namespace mbm_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

double ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

// One run of the plug-in on a configuration, stopped and destroyed at the end of the scope.
class PluginRun {
  public:
    explicit PluginRun(const ConfigXml& config) : file_(config.text()) {
        driver_ = plugin_.create();
        started_ = driver_ != nullptr && driver_->start(file_.path());
    }
    ~PluginRun() {
        if (driver_ == nullptr) return;
        driver_->stop();
        plugin_.destroy(driver_);
    }
    PluginRun(const PluginRun&) = delete;
    PluginRun& operator=(const PluginRun&) = delete;
    bool started() const { return started_; }
    void stop() { driver_->stop(); }

  private:
    ScratchFile file_;
    Plugin plugin_;
    IDDriver* driver_ = nullptr;
    bool started_ = false;
};

ConfigXml tcp_config(int port, const Attributes& attributes) {
    return ConfigXml()
        .drv({{"LogLevel", 4}})
        .tcp("plc", port, Attributes{{"SlaveTimeout", 300}, {"PollDelay", 0}}.set(attributes))
        .str("a", "plc", {{"No", 2}})
        .str("b", "plc", {{"StartAddr", 10}, {"No", 2}});
}

// The request spacing an interface's pauses give: string a, then b after the slave pause, then a
// again after the pass pause and the slave pause. Lower bounds hold for every gap (a pause is
// never cut short); upper bounds for the median, generous for a loaded machine.
struct SpacingCase {
    const char* name;
    Attributes attributes;
    double inPassAtLeast, inPassMedianBelow;
    double betweenPassesAtLeast, betweenPassesMedianBelow;
    int requests;  // a's and b's reads to collect
};
const SpacingCase kSpacing[] = {
    {"absent", {}, 100, 400, 600, 1000, 6},
    {"zero", {{"SlavePause", 0}, {"PassPause", 0}}, 0, 50, 0, 50, 40},
    {"given", {{"SlavePause", 30}, {"PassPause", 200}}, 30, 95, 230, 590, 8},
    {"negative_as_zero", {{"SlavePause", -7}, {"PassPause", -100}}, 0, 50, 0, 50, 40},
    {"only_pass_pause", {{"PassPause", 50}}, 100, 400, 150, 590, 8},
};

class Spacing : public ::testing::TestWithParam<SpacingCase> {};

TEST_P(Spacing, RequestsFollowTheInterfacePauses) {
    const SpacingCase& c = GetParam();
    auto slave = TestSlave::tcp();
    ASSERT_TRUE(slave);
    PluginRun run(tcp_config(slave->port(), c.attributes));
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(slave->wait_for_requests(c.requests + 1, 15000ms));
    run.stop();
    const std::vector<Request> requests = slave->requests();
    std::vector<double> inPass, betweenPasses;
    for (std::size_t i = 1; i < requests.size(); ++i) {
        const double gap = ms_between(requests[i - 1].received, requests[i].received);
        const bool toB = requests[i].address == 10;
        ASSERT_EQ(requests[i - 1].address, toB ? 0 : 10) << "strings out of order at " << i;
        (toB ? inPass : betweenPasses).push_back(gap);
    }
    ASSERT_FALSE(inPass.empty());
    ASSERT_FALSE(betweenPasses.empty());
    EXPECT_GE(*std::min_element(inPass.begin(), inPass.end()), c.inPassAtLeast);
    EXPECT_GE(*std::min_element(betweenPasses.begin(), betweenPasses.end()),
              c.betweenPassesAtLeast);
    EXPECT_LT(median(inPass), c.inPassMedianBelow);
    EXPECT_LT(median(betweenPasses), c.betweenPassesMedianBelow);
}

INSTANTIATE_TEST_SUITE_P(Interface, Spacing, ::testing::ValuesIn(kSpacing),
                         [](const auto& info) { return std::string(info.param.name); });

ConfigXml rtu_config(const std::string& device, int baud, const Attributes& attributes,
                     const std::vector<int>& units) {
    ConfigXml x;
    x.drv({{"LogLevel", 4}});
    x.serial("line", device,
             Attributes{{"BaudRate", baud},
                        {"DataBit", 8},
                        {"StopBit", 1},
                        {"ParityBit", "N"},
                        {"PollDelay", 0}}
                 .set(attributes));
    for (int unit : units)
        x.str("u" + std::to_string(unit), "line", {{"SlaveID", unit}, {"No", 4}});
    return x;
}

// Back-to-back reads on an RTU line whose slave answers at once: the driver itself must leave the
// line silent for 3.5 characters (1.75 ms above 19200 baud) after each answer.
struct SilenceCase {
    const char* name;
    int baud;
    double silenceMs;  // 3.5 x 10 bits / baud, or 1.75
};
const SilenceCase kSilence[] = {
    {"b1200", 1200, 29.17},
    {"b9600", 9600, 3.65},
    {"b19200", 19200, 1.82},
    {"b115200", 115200, 1.75},
};

class RtuSilence : public ::testing::TestWithParam<SilenceCase> {};

TEST_P(RtuSilence, NoRequestSoonerThanTheSilenceAfterAnAnswer) {
    const SilenceCase& c = GetParam();
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    WireSlave slave(pty.slave_end(), c.baud, {1}, false);
    ASSERT_TRUE(slave.ok());
    PluginRun run(rtu_config(pty.master_end(), c.baud,
                             {{"SlaveTimeout", 500}, {"SlavePause", 0}, {"PassPause", 0}}, {1}));
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(wait_until([&] { return slave.request_count() >= 30; }, 15000ms));
    run.stop();
    const std::vector<WireRequest> requests = slave.requests();
    std::vector<double> gaps;
    for (std::size_t i = 1; i < requests.size(); ++i) {
        ASSERT_GT(requests[i - 1].responseBytes, 0);
        gaps.push_back(ms_between(requests[i - 1].answered, requests[i].received));
    }
    EXPECT_GE(*std::min_element(gaps.begin(), gaps.end()), c.silenceMs - 0.01);
    // No pause of its own: the silence is all the line waits (generous for a loaded machine).
    EXPECT_LT(median(gaps), c.silenceMs + 20);
}

INSTANTIATE_TEST_SUITE_P(Line, RtuSilence, ::testing::ValuesIn(kSilence),
                         [](const auto& info) { return std::string(info.param.name); });

// Requests of each unit on a line where unit 3 is dead, with and without demotion.
struct DemotionCase {
    const char* name;
    Attributes attributes;
    bool demoted;
};
const DemotionCase kDemotion[] = {
    {"absent", {}, false},
    {"only_after", {{"DemoteAfter", 2}}, false},
    {"zero_for", {{"DemoteAfter", 2}, {"DemoteFor", 0}}, false},
    {"given", {{"DemoteAfter", 2}, {"DemoteFor", 1500}}, true},
};

class DeadUnit : public ::testing::TestWithParam<DemotionCase> {};

TEST_P(DeadUnit, IsSkippedForDemoteForThenTriedOnceOnlyWhenAskedFor) {
    const DemotionCase& c = GetParam();
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    WireSlave slave(pty.slave_end(), 115200, {1, 2}, false);
    ASSERT_TRUE(slave.ok());
    PluginRun run(rtu_config(
        pty.master_end(), 115200,
        Attributes{{"SlaveTimeout", 100}, {"SlavePause", 0}, {"PassPause", 50}}.set(c.attributes),
        {1, 2, 3}));
    ASSERT_TRUE(run.started());
    std::this_thread::sleep_for(3500ms);
    run.stop();
    const std::vector<WireRequest> requests = slave.requests();
    std::vector<Clock::time_point> dead;
    int live = 0;
    for (const WireRequest& r : requests) {
        if (r.unitId == 3) dead.push_back(r.received);
        if (r.unitId == 1 && r.responseBytes > 0) ++live;
    }
    EXPECT_GT(live, 10);  // the live units are read all along
    if (!c.demoted) {
        // Every pass asks the dead unit (a pass takes about 50 + 100 ms and a few reads).
        EXPECT_GT(dead.size(), 12u);
        return;
    }
    // Two failures in a row, 1.5 s skipped, one retry, 1.5 s skipped: three or four requests.
    ASSERT_GE(dead.size(), 3u);
    EXPECT_LE(dead.size(), 4u);
    EXPECT_LT(ms_between(dead[0], dead[1]), 1000);
    EXPECT_GE(ms_between(dead[1], dead[2]), 1500);
    if (dead.size() == 4) {
        EXPECT_GE(ms_between(dead[2], dead[3]), 1500);
    }
}

INSTANTIATE_TEST_SUITE_P(Line, DeadUnit, ::testing::ValuesIn(kDemotion),
                         [](const auto& info) { return std::string(info.param.name); });

// A demoted unit that answers again is read every pass from its first good retry on.
TEST(DeadUnitRevival, AGoodRetryEndsTheDemotion) {
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    WireSlave slave(pty.slave_end(), 115200, {1}, false);
    ASSERT_TRUE(slave.ok());
    PluginRun run(rtu_config(pty.master_end(), 115200,
                             {{"SlaveTimeout", 100},
                              {"SlavePause", 0},
                              {"PassPause", 50},
                              {"DemoteAfter", 1},
                              {"DemoteFor", 800}},
                             {1, 2}));
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(wait_until(
        [&] {
            const auto all = slave.requests();
            return std::any_of(all.begin(), all.end(), [](const auto& r) { return r.unitId == 2; });
        },
        5000ms));
    slave.set_fault(2, Fault::None);
    const auto revived = Clock::now();
    std::this_thread::sleep_for(2500ms);
    run.stop();
    std::vector<Clock::time_point> answered;
    for (const WireRequest& r : slave.requests()) {
        if (r.unitId == 2 && r.responseBytes > 0) answered.push_back(r.received);
    }
    ASSERT_GE(answered.size(), 5u);
    EXPECT_LT(ms_between(revived, answered[0]), 1200);  // the retry after at most 800 ms
    for (std::size_t i = 1; i < answered.size(); ++i) {
        EXPECT_LT(ms_between(answered[i - 1], answered[i]), 500) << "read " << i;
    }
}

// A port that refuses a line-control setting: one ERROR naming the attribute and the error, and
// polling goes on. A pty has neither RS-485 mode nor modem control lines.
struct LineControlCase {
    const char* name;
    Attributes attributes;
    const char* error;  // null: nothing refused
};
const LineControlCase kLineControl[] = {
    {"rs485", {{"RS485", 1}}, "RS485 refused by"},
    {"rs232", {{"RS485", 0}}, nullptr},
    {"rs485_unknown_mode", {{"RS485", 7}}, "RS485 refused by"},
    {"rts_up", {{"RTS", "up"}}, "RTS refused by"},
    {"rts_down", {{"RTS", "down"}}, "RTS refused by"},
    {"rts_unknown", {{"RTS", "sideways"}}, "RTS refused by"},
    {"rts_delay", {{"RTSDelay", 200}}, nullptr},
    {"rts_delay_negative", {{"RTSDelay", -1}}, "RTSDelay refused by"},
};

class LineControl : public ::testing::TestWithParam<LineControlCase> {};

TEST_P(LineControl, RefusalIsOneErrorAndPollingGoesOn) {
    const LineControlCase& c = GetParam();
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    WireSlave slave(pty.slave_end(), 115200, {1}, false);
    ASSERT_TRUE(slave.ok());
    StdoutCapture out;
    {
        PluginRun run(
            rtu_config(pty.master_end(), 115200,
                       Attributes{{"SlaveTimeout", 200}, {"SlavePause", 0}, {"PassPause", 20}}.set(
                           c.attributes),
                       {1}));
        ASSERT_TRUE(run.started());
        EXPECT_TRUE(wait_until([&] { return slave.request_count() >= 5; }, 5000ms));
    }
    const std::string log = out.text();
    const std::string needle = std::string("[line] ") + (c.error != nullptr ? c.error : "refused");
    std::size_t count = 0;
    for (std::size_t at = log.find(needle); at != std::string::npos;
         at = log.find(needle, at + 1)) {
        ++count;
    }
    EXPECT_EQ(count, c.error != nullptr ? 1u : 0u) << log;
    if (c.error != nullptr) {
        EXPECT_NE(log.find("; polling goes on without it"), std::string::npos) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(Port, LineControl, ::testing::ValuesIn(kLineControl),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
