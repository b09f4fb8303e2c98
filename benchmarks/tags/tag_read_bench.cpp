// Benchmark: readTag throughput and per-read latency while poll-cycle tag updates hammer the same
// tags, against an uncontended mutex lock/unlock pair. Main thread, 8 readers, 10 updaters.
#include <algorithm>
#include <atomic>
#include <bitset>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "IDDriver.h"
#include "driver/runtime_tables.h"
#include "logging/logger.h"
#include "polling/tag_updates.h"
#include "support/tables.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kReaders = 8;
constexpr int kUpdaters = 10;
constexpr int kStrings = MAX_TAGS / MAX_TAGS_PER_STRING;  // 40 strings of 100 tags: all 4000
constexpr int kBlock = 200;                               // registers per string (DataType 9)
constexpr long kOpsPerThread = 2'000'000;
constexpr auto kPhase = std::chrono::milliseconds(1500);

// 40 register strings of DataType 9, each feeding 100 tags two registers apart.
void fill_tables() {
    mbm_test::Tables::clear_tables();
    for (int s = 0; s < kStrings; ++s) {
        const std::string name = "s" + std::to_string(s);
        const std::string interfaceName = "if" + std::to_string(s % kUpdaters);
        const auto start = static_cast<uint32_t>(1000 * s);
        const int index = mbm_test::Tables::add_string(name.c_str(), interfaceName.c_str(), 0, 3,
                                                       start, kBlock, 9);
        for (int k = 0; k < MAX_TAGS_PER_STRING; ++k) {
            const std::string tag = "t" + std::to_string(s * MAX_TAGS_PER_STRING + k);
            mbm_test::Tables::add_tag(tag.c_str(), index, start + static_cast<uint32_t>(2 * k));
        }
    }
}

// Updater u applies good reads to strings u, u + 10, ... with the poll cycle's own code, without
// pauses or sockets, until told to stop.
void run_updater(int u, const std::atomic<bool>& stop, std::atomic<long>& passes) {
    uint16_t registers[256];
    uint8_t coils[256] = {};
    for (int i = 0; i < 256; ++i) registers[i] = static_cast<uint16_t>(i * 7 + u);
    std::bitset<MAX_TAGS> outsideReported;
    long n = 0;
    while (!stop.load(std::memory_order_relaxed)) {
        for (int s = u; s < kStrings; s += kUpdaters) {
            update_tags_from_block(g_modbusStrs[s], registers, coils, kBlock, outsideReported);
        }
        ++registers[0];
        ++n;
    }
    passes += n;
}

struct Figures {
    double opsPerSecond;                  // all threads together, untimed operations
    double p50Ns, p99Ns, p999Ns, meanNs;  // per operation, timed one by one (timer included)
};

// Runs op on `threads` threads in two phases, each until every thread has done kOpsPerThread
// operations or kPhase has passed: untimed for throughput, then timed one by one.
template <typename Op>
Figures measure(int threads, Op op) {
    std::vector<std::vector<uint32_t>> samples(threads, std::vector<uint32_t>(kOpsPerThread));
    std::vector<long> done(threads);
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    Clock::time_point deadline;
    auto body = [&](int t, bool timed) {
        ++ready;
        while (!go.load()) std::this_thread::yield();
        int handle = (t * MAX_TAGS) / threads;
        long i = 0;
        for (; i < kOpsPerThread; ++i) {
            if ((i & 1023) == 0 && Clock::now() > deadline) break;
            if (++handle == MAX_TAGS) handle = 0;
            if (!timed) {
                op(handle);
                continue;
            }
            const Clock::time_point t0 = Clock::now();
            op(handle);
            samples[t][i] = static_cast<uint32_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
        }
        done[t] = i;
    };
    Figures f{};
    std::vector<uint32_t> all;
    for (bool timed : {false, true}) {
        ready = 0;
        go = false;
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t) pool.emplace_back(body, t, timed);
        while (ready.load() < threads) std::this_thread::yield();
        const Clock::time_point begin = Clock::now();
        deadline = begin + kPhase;
        go = true;
        for (std::thread& th : pool) th.join();
        const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        long total = 0;
        for (int t = 0; t < threads; ++t) total += done[t];
        if (!timed) {
            f.opsPerSecond = static_cast<double>(total) / seconds;
            continue;
        }
        all.reserve(static_cast<size_t>(total));
        for (int t = 0; t < threads; ++t) {
            all.insert(all.end(), samples[t].begin(), samples[t].begin() + done[t]);
        }
    }
    double sum = 0;
    for (uint32_t v : all) sum += v;
    f.meanNs = sum / static_cast<double>(all.size());
    auto at = [&](double q) {
        const size_t k = static_cast<size_t>(q * static_cast<double>(all.size() - 1));
        std::nth_element(all.begin(), all.begin() + static_cast<long>(k), all.end());
        return static_cast<double>(all[k]);
    };
    f.p50Ns = at(0.50);
    f.p99Ns = at(0.99);
    f.p999Ns = at(0.999);
    return f;
}

void print(const char* what, const Figures& f, const Figures& floor) {
    std::printf("%-44s %12.0f %7.0f %7.0f %8.0f %8.1f %9.2f %9.2f\n", what, f.opsPerSecond, f.p50Ns,
                f.p99Ns, f.p999Ns, f.meanNs, f.p50Ns / floor.p50Ns, f.p99Ns / floor.p99Ns);
}

constexpr int kCountedOps = 100'000;

// For instruction counts under callgrind: the same number of each operation, in functions of
// their own, so the inclusive counts of the two functions compare directly.
__attribute__((noinline)) void counted_lock_pairs(std::mutex& m) {
    for (int i = 0; i < kCountedOps; ++i) {
        m.lock();
        m.unlock();
    }
}

__attribute__((noinline)) void counted_reads(IDDriver* driver) {
    for (int i = 0; i < kCountedOps; ++i) {
        ExternTagData d;
        driver->readTag(i % MAX_TAGS, &d);
        asm volatile("" : : "g"(&d) : "memory");
    }
}

}  // namespace

// With --instructions: only the single-threaded counted loops, for
//   valgrind --tool=callgrind tag_read_bench --instructions
int main(int argc, char** argv) {
    // As in a run with LogLevel 1: the read's DEBUG line is dropped at the threshold test.
    Logger::setLevel(Logger::INFO);
    fill_tables();
    IDDriver* driver = create();
    if (argc > 1 && std::strcmp(argv[1], "--instructions") == 0) {
        std::mutex m;
        counted_lock_pairs(m);
        counted_reads(driver);
        destroy(driver);
        return 0;
    }
    ExternTagData data{};
    // Each reader keeps what it read in its own variable: a shared sink would make every read
    // bounce one cache line between the readers.
    auto read = [&](int handle) {
        ExternTagData d;
        driver->readTag(handle, &d);
        asm volatile("" : : "g"(&d) : "memory");
    };
    std::mutex floorMutex;
    auto lockPair = [&](int) {
        floorMutex.lock();
        floorMutex.unlock();
    };

    const Figures timer = measure(1, [](int) {});
    const Figures floor1 = measure(1, lockPair);
    const Figures alone = measure(1, read);
    const Figures quiet8 = measure(kReaders, read);

    std::atomic<bool> stop{false};
    std::atomic<long> passes{0};
    std::vector<std::thread> updaters;
    const Clock::time_point u0 = Clock::now();
    for (int u = 0; u < kUpdaters; ++u) {
        updaters.emplace_back(run_updater, u, std::cref(stop), std::ref(passes));
    }
    const Figures contended = measure(kReaders, read);
    stop = true;
    for (std::thread& th : updaters) th.join();
    const double us = std::chrono::duration<double>(Clock::now() - u0).count();
    driver->readTag(0, &data);
    destroy(driver);

    std::printf(
        "readTag against tag updates (%d readers over all %d tags, %d updaters, %u cores)\n",
        kReaders, MAX_TAGS, kUpdaters, std::thread::hardware_concurrency());
    std::printf("%-44s %12s %7s %7s %8s %8s %9s %9s\n", "", "ops/s", "p50 ns", "p99 ns", "p99.9 ns",
                "mean ns", "p50/floor", "p99/floor");
    print("empty timed region (timer cost)", timer, floor1);
    print("floor: uncontended mutex lock+unlock, 1 thr", floor1, floor1);
    print("readTag, 1 thread, no updates", alone, floor1);
    print("readTag, 8 threads, no updates", quiet8, floor1);
    print("readTag, 8 threads, 10 updaters flat out", contended, floor1);
    std::printf("tag updates during the contended run: %.0f tags/s\n",
                static_cast<double>(passes.load()) * (MAX_TAGS / kUpdaters) / us);
    std::printf("goal p99 < 1000 ns: %s\n", contended.p99Ns < 1000 ? "met" : "missed");
    return 0;
}
