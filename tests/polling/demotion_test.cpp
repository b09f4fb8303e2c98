// Dead-slave demotion in the poll cycle: its log lines, the reconnects it spares a healthy line
// (and not a dead one), and queued writes of a demoted string. An RTU line of several units on a
// pty; test thread, poll thread and the line's server thread.
#include <set>

#include "poll_fixture.h"
#include "pty_pair.h"
#include "wire_slave.h"

using namespace mbm_test;
using namespace std::chrono_literals;

namespace {

constexpr const char* kReconnectLine = "[line] 5 consecutive read failures";

class Demotion : public PollFixture {
  protected:
    // A 115200-baud line with one string per unit (4 registers from 0) and no pauses but a short
    // one after each pass.
    void line_of_units(const std::set<int>& answering, const std::vector<int>& strings,
                       int demoteAfter, int demoteForMs, int slaveTimeoutMs = 100) {
        ASSERT_TRUE(pty_.ok());
        slave_ = std::make_unique<WireSlave>(pty_.slave_end(), 115200, answering, false);
        ASSERT_TRUE(slave_->ok());
        const int line = add_serial_interface("line", pty_.master_end(), slaveTimeoutMs);
        InterfaceOptions& options = g_interfaces[line].options;
        options.SlavePause = 0;
        options.PassPause = 50;
        options.given = InterfaceOptions::kSlavePause | InterfaceOptions::kPassPause;
        if (demoteAfter > 0) {
            options.DemoteAfter = demoteAfter;
            options.DemoteFor = demoteForMs;
            options.given |= InterfaceOptions::kDemoteAfter | InterfaceOptions::kDemoteFor;
        }
        for (int unit : strings) {
            const std::string name = "u" + std::to_string(unit);
            const int s = add_string(name.c_str(), "line", static_cast<uint32_t>(unit), 3, 0, 4);
            tags_.push_back(add_tag(("t" + std::to_string(unit)).c_str(), s, 0, -1.0));
        }
    }

    int requests_to(int unit) const {
        int n = 0;
        for (const WireRequest& r : slave_->requests()) n += r.unitId == unit ? 1 : 0;
        return n;
    }

    PtyPair pty_;
    std::unique_ptr<WireSlave> slave_;
    std::vector<int> tags_;
};

TEST_F(Demotion, OneWarningWhenDemotedOneInfoWhenItAnswersAgainTagsStayFailedMeanwhile) {
    line_of_units({1}, {1, 2}, 3, 700);
    start_run();
    ASSERT_TRUE(wait_until([&] { return requests_to(2) >= 3; }, 5000ms));
    ASSERT_TRUE(wait_tag(tags_[1], [](const TagView& t) { return t.quality == 0x40; }));
    const TagView whileDemoted = tag(tags_[1]);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(requests_to(2), 3);  // skipped
    EXPECT_EQ(tag(tags_[1]).timestamp, whileDemoted.timestamp);
    EXPECT_EQ(tag(tags_[1]).value, -1.0);
    slave_->set_fault(2, Fault::None);
    ASSERT_TRUE(wait_tag(
        tags_[1], [](const TagView& t) { return t.quality == 0; }, 3000ms));
    EXPECT_EQ(tag(tags_[1]).value, WireSlave::register_value(2, 0));
    stop_run();
    drain_log();
    EXPECT_EQ(log_count("[line] String u2 (slave 2) failed 3 reads in a row; it is skipped for "
                        "700 ms, its tags stay marked failed"),
              1);
    EXPECT_EQ(log_count("[line] String u2 (slave 2) answers again; it is read every pass"), 1);
    EXPECT_EQ(log_count("String u1"), 0);
}

// Five dead units polled one after the other: without demotion the line reconnects every pass;
// with it, once at most (the failures that demote still count), as long as a unit answers. A line
// where nobody answers goes on reconnecting, demotion or not.
struct ReconnectCase {
    const char* name;
    std::set<int> answering;
    int demoteAfter;
    int atLeast, atMost;  // reconnects in the observed time
};
const ReconnectCase kReconnects[] = {
    {"healthy_line_without_demotion", {1}, 0, 2, 100},
    {"healthy_line_with_demotion", {1}, 1, 0, 1},
    {"dead_line_with_demotion", {}, 1, 2, 100},
};

class DemotionReconnects : public Demotion, public ::testing::WithParamInterface<ReconnectCase> {};

TEST_P(DemotionReconnects, DeadUnitsReconnectAHealthyLineOnlyWithoutDemotion) {
    const ReconnectCase& c = GetParam();
    line_of_units(c.answering, {1, 2, 3, 4, 5, 6}, c.demoteAfter, 300);
    start_run();
    std::this_thread::sleep_for(4000ms);
    stop_run();
    drain_log();
    const int reconnects = log_count(kReconnectLine);
    EXPECT_GE(reconnects, c.atLeast);
    EXPECT_LE(reconnects, c.atMost);
}

INSTANTIATE_TEST_SUITE_P(Line, DemotionReconnects, ::testing::ValuesIn(kReconnects),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Demotion, WritesQueuedOnADemotedStringStayQueuedAndAreReportedAtStop) {
    // A timeout long enough that the answering unit never misses one on a loaded machine: this
    // test asserts that nothing at all is said of it.
    constexpr int kTimeoutMs = 400;
    line_of_units({1}, {1, 2}, 2, 60000, kTimeoutMs);
    start_run();
    ASSERT_TRUE(wait_until([&] { return requests_to(2) >= 2; }, 5000ms));
    std::this_thread::sleep_for(std::chrono::milliseconds(kTimeoutMs + 100));  // demoted by now
    queue_write(1, 0, {7}, 1);           // string u2
    queue_write(1, 1, {8}, 1);
    queue_write(0, 2, {9}, 1);  // string u1, alive
    ASSERT_TRUE(wait_until(
        [&] {
            for (const WireRequest& r : slave_->requests()) {
                if (r.unitId == 1 && r.function == 6) return true;
            }
            return false;
        },
        3000ms));
    std::this_thread::sleep_for(300ms);
    {
        std::lock_guard<std::mutex> guard(g_modbusStrs[1].lock);
        EXPECT_EQ(g_modbusStrs[1].pendingCount, 2);  // still queued while demoted
    }
    stop_run();
    drain_log();
    EXPECT_EQ(requests_to(2), 2);  // neither a read nor a write since the demotion
    EXPECT_EQ(
        log_count(
            "[line] String u2 (slave 2): 2 accepted writes were not sent before the run stopped"),
        1);
    EXPECT_EQ(log_count("[line] String u1"), 0);
}

}  // namespace
