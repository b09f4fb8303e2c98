// 200 start/stop/restart cycles of one driver object, loaded as a host loads it, while four host
// threads call readTag/writeTag throughout; afterwards no thread, descriptor or memory is left
// over. Test thread plus the hammer's host threads.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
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

constexpr int kCycles = 200;
constexpr int kHostThreads = 4;
// Heap growth allowed over the storm. The logger's bounded history is full after the warm-up
// (its lines were longer than the storm's); what is left is noise of a few kilobytes, while 300
// bytes kept per cycle (one Modbus context, say) would exceed it.
constexpr int64_t kHeapSlackBytes = 64 << 10;
// Far above the bookkeeping a host call may wait for (one tag's or one slot's update).
constexpr auto kHostCallBound = std::chrono::microseconds(250'000);

// Two interfaces, one of them refusing connections, a coil string, a register string with a
// 32-bit write tag, and a link tag: every path of a run's start and end is taken.
std::string config(int port, int refusedPort, int logLevel) {
    const Attributes line{{"SlaveTimeout", 200}, {"PollDelay", 0}};
    return ConfigXml()
        .drv({{"LogLevel", logLevel}})
        .tcp("up", port, line)
        .tcp("down", refusedPort, line)
        .str("regs", "up", {{"No", 4}, {"DataType", 9}})
        .str("coils", "up", {{"FunctionCode", 1}, {"No", 8}, {"DataType", 1}})
        .str("gone", "down", {{"No", 2}})
        .sys_config()
        .tag("r0", 0, "regs")
        .tag("r2", 2, "regs", {{"Type", "AO"}})
        .tag("c1", 1, "coils", {{"Type", "DO"}})
        .tag("g0", 0, "gone", {{"Init", -1}})
        .sys_tag("up")
        .text();
}

// A port on which nobody listens: a slave that was there a moment ago.
int refused_port() {
    FaultSlave gone;
    return gone.port();
}

TEST(StartStopStorm, TwoHundredCyclesUnderHostLoadLeaveNothingBehind) {
    FaultSlave slave;
    slave.set_register(1, 7);  // r0 = 7 in ABCD order
    slave.set_coil(1, true);
    ScratchDir dir;
    const int refused = refused_port();
    const std::string normal = dir.write("storm.xml", config(slave.port(), refused, 3));
    // At DEBUG every host read logs a line: fills the logger's bounded history before measuring.
    const std::string chatty = dir.write("chatty.xml", config(slave.port(), refused, 2));
    const std::string missing = dir.path() + "/missing.xml";
    Plugin plugin;
    IDDriver* driver = plugin.create();
    const std::vector<int> reads{0, 1, 2, 3, 4, -1, 4000};
    const std::vector<int> writes{1, 2, 3, 3999};

    bool warmedUp = false;
    int baseFds = 0, baseThreads = 0, endFds = 0, endThreads = 0;
    int64_t baseHeap = 0, endHeap = 0;
    int64_t badResults = 0, queued = 0, calls = 0;
    std::chrono::microseconds slowest{0};
    std::string statusAfter;
    {
        QuietStdout quiet;
        // Warm-up run: whatever the first run allocates once (logger history, libc buffers).
        driver->start(chatty);
        {
            HostHammer warm(driver, kHostThreads, reads, writes);
            warmedUp = wait_until([&] { return read_tag(driver, 0).value == 7.0; }, 10s);
            std::this_thread::sleep_for(1s);
        }
        driver->stop();
        wait_until([&] { return slave.open_clients() == 0; }, 2s);  // the slave closes its end
        slave.take_writes();  // the slave's own record is not the driver's memory
        baseFds = open_descriptors();
        baseThreads = thread_count();
        baseHeap = heap_in_use_bytes();

        HostHammer hammer(driver, kHostThreads, reads, writes);
        std::minstd_rand random(20261223);
        for (int cycle = 0; cycle < kCycles; ++cycle) {
            const std::string& path = cycle % 17 == 5 ? missing : normal;
            driver->start(path);
            if (cycle % 5 == 0) driver->start(path);  // a second start changes nothing
            // Runs from no time at all to a few poll passes' worth of bookkeeping.
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 40));
            switch (cycle % 3) {
                case 0:
                    driver->stop();
                    break;
                case 1:
                    driver->restart();
                    break;
                case 2:
                    plugin.resetDriver(driver);
                    break;
            }
            if (cycle % 7 == 0) driver->stop();  // a stop of a stopped driver does nothing
        }
        hammer.stop();
        badResults = hammer.bad_results();
        queued = hammer.queued_writes();
        calls = hammer.calls();
        slowest = hammer.slowest_call();
        statusAfter = driver->status();

        wait_until([&] { return slave.open_clients() == 0; }, 2s);
        slave.take_writes();
        endFds = open_descriptors();
        // A joined thread may linger for a moment under an emulator; a leaked one stays.
        wait_until([&] { return thread_count() <= baseThreads; }, 2s);
        endThreads = thread_count();
        endHeap = heap_in_use_bytes();
    }
    plugin.destroy(driver);
    std::printf(
        "storm: descriptors %d -> %d, threads %d -> %d, heap %lld -> %lld bytes, %lld host "
        "calls (slowest %lld us), %lld writes queued\n",
        baseFds, endFds, baseThreads, endThreads, static_cast<long long>(baseHeap),
        static_cast<long long>(endHeap), static_cast<long long>(calls),
        static_cast<long long>(slowest.count()), static_cast<long long>(queued));

    ASSERT_TRUE(warmedUp) << "the warm-up run never read the slave";
    EXPECT_EQ(statusAfter, "Stopped");
    EXPECT_EQ(badResults, 0);
    EXPECT_GT(calls, 0);
    EXPECT_GT(queued, 0);
    // Host calls take no driver-level lock: a start or a stop never holds them up.
    EXPECT_LT(slowest, kHostCallBound) << "a host call waited " << slowest.count() << " us";
    EXPECT_LE(endFds, baseFds) << "descriptors left open by the runs";
    EXPECT_LE(endThreads, baseThreads) << "threads left running by the runs";
    EXPECT_LT(endHeap - baseHeap, kHeapSlackBytes) << "heap grew by " << (endHeap - baseHeap);
}

}  // namespace
