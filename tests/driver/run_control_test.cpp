// The run flag's pauses: they last their time while the run is on and end at once when it falls,
// however the fall meets a pause that is just starting. Test threads only; no driver run.
#include "driver/run_control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "driver/runtime_tables.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class RunControl : public ::testing::Test {
  protected:
    void TearDown() override { set_run_flag(false); }
};

TEST_F(RunControl, PauseWithTheRunOnLastsItsWholeTime) {
    set_run_flag(true);
    const auto before = Clock::now();
    EXPECT_TRUE(pause_ms_while_running(150));
    EXPECT_GE(Clock::now() - before, 150ms);
}

TEST_F(RunControl, PausesWithoutTimeOrWithoutARunReturnTheFlagAtOnce) {
    const struct {
        bool running;
        int64_t ms;
    } cases[] = {{true, 0}, {true, -5}, {false, 0}, {false, 10000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "running " << c.running << ", " << c.ms << " ms");
        set_run_flag(c.running);
        const auto before = Clock::now();
        EXPECT_EQ(pause_ms_while_running(c.ms), c.running);
        EXPECT_LT(Clock::now() - before, 2s);
    }
}

TEST_F(RunControl, FallOfTheFlagEndsEveryPauseAtOnce) {
    set_run_flag(true);
    std::vector<std::thread> sleepers;
    std::atomic<int> cutShort{0};
    for (int i = 0; i < 8; ++i) {
        sleepers.emplace_back([&] { cutShort += !pause_ms_while_running(60'000); });
    }
    std::this_thread::sleep_for(100ms);
    const auto before = Clock::now();
    set_run_flag(false);
    for (std::thread& t : sleepers) t.join();
    EXPECT_LT(Clock::now() - before, 5s);
    EXPECT_EQ(cutShort.load(), 8);
}

// A fall that lands between a pause's test of the flag and its sleep must still end the sleep:
// a lost wake-up would keep this loop in one 20 s pause.
TEST_F(RunControl, FallRacingAPauseThatIsStartingIsNeverLost) {
    const auto before = Clock::now();
    for (int i = 0; i < 300; ++i) {
        set_run_flag(true);
        std::atomic<bool> starting{false};
        std::thread sleeper([&] {
            starting = true;
            pause_ms_while_running(20'000);
        });
        while (!starting.load()) std::this_thread::yield();
        // A different small delay each time, so some falls land inside the pause's start.
        for (volatile int spin = 0; spin < (i * 37) % 3000; spin = spin + 1) {
        }
        set_run_flag(false);
        sleeper.join();
    }
    EXPECT_LT(Clock::now() - before, 15s);
}

}  // namespace
