// Benchmark: poll-thread CPU per string read against plain libmodbus loops on the same slave, and
// a pass's wall time beyond its fixed pauses. Main thread plus one poll thread and the slave's.
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "driver/run_control.h"
#include "driver/runtime_tables.h"
#include "logging/logger.h"
#include "polling/connection_setup.h"
#include "polling/link_stats.h"
#include "polling/poll_cycle.h"
#include "polling/tag_updates.h"
#include "support/tables.h"
#include "support/test_slave.h"

using namespace mbm_test;
using namespace std::chrono_literals;

namespace {

constexpr int kRegisters = 125;
constexpr int kTags = 62;
constexpr int kBaselineReads = 2000;
constexpr int kWarmupPasses = 2;
constexpr int kMeasuredPasses = 30;
constexpr int kCountedReads = 20;
constexpr double kFixedPauseMs = kSlavePauseMs + kPassPauseMs;  // one string, PollDelay 0
constexpr int kCounterLoops = 200000;

double seconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Figures {
    double cpuUsPerRead;
    double wallUsPerRead;
    double cpuUsMedian;  // of the reads one by one: a preempted or faulting one does not count
};

double median(std::vector<double> samples) {
    if (samples.empty()) return 0;
    std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
    return samples[samples.size() / 2];
}

// The same read in a plain libmodbus loop: back to back (hot caches), or paced like the poll
// thread (100 ms of sleep before each read, 500 ms after), which is the fair comparison: a
// thread that sleeps between reads pays for cold caches on every one.
Figures plain_libmodbus_loop(int port, int reads, std::chrono::milliseconds pace,
                             std::chrono::milliseconds after = std::chrono::milliseconds(0)) {
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
    modbus_set_response_timeout(ctx, 1, 0);
    modbus_set_slave(ctx, 1);
    if (modbus_connect(ctx) != 0) {
        std::fprintf(stderr, "baseline connect failed\n");
        return {};
    }
    uint16_t registers[kRegisters];
    for (int i = 0; i < 50; ++i) modbus_read_registers(ctx, 0, kRegisters, registers);
    // CPU over the whole loop, sleeps included (a sleeping thread accrues none, but waking up
    // costs), as the poll thread's figure includes its own pauses; wall time around reads only.
    double wall = 0;
    int good = 0;
    std::vector<double> perRead;
    perRead.reserve(static_cast<std::size_t>(reads));
    const double cpu0 = seconds(CLOCK_THREAD_CPUTIME_ID);
    for (int i = 0; i < reads; ++i) {
        const double readCpu0 = seconds(CLOCK_THREAD_CPUTIME_ID);
        if (pace.count() > 0) std::this_thread::sleep_for(pace);
        const double wall0 = seconds(CLOCK_MONOTONIC);
        good += modbus_read_registers(ctx, 0, kRegisters, registers) == kRegisters;
        wall += seconds(CLOCK_MONOTONIC) - wall0;
        if (after.count() > 0) std::this_thread::sleep_for(after);
        perRead.push_back((seconds(CLOCK_THREAD_CPUTIME_ID) - readCpu0) * 1e6);
    }
    const double cpu = seconds(CLOCK_THREAD_CPUTIME_ID) - cpu0;
    modbus_close(ctx);
    modbus_free(ctx);
    if (good != reads) std::fprintf(stderr, "baseline: %d reads failed\n", reads - good);
    return {cpu * 1e6 / reads, wall * 1e6 / reads, median(perRead)};
}

void fill_tables(int port) {
    Tables::clear_tables();
    Tables::add_tcp_interface("bench", port, 1000);
    const int floats = Tables::add_string("floats", "bench", 1, 3, 0, kRegisters, 17);
    for (int t = 0; t < kTags; ++t) {
        const std::string name = "f" + std::to_string(t);
        Tables::add_tag(name.c_str(), floats, static_cast<uint32_t>(2 * t));
    }
}

// For instruction counts under callgrind: the plain reads in a function of their own, so its
// inclusive count compares directly with the poll thread's (modbus_thread_func).
__attribute__((noinline)) int counted_plain_reads(modbus_t* ctx, int reads) {
    uint16_t registers[kRegisters];
    int good = 0;
    for (int i = 0; i < reads; ++i) {
        good += modbus_read_registers(ctx, 0, kRegisters, registers) == kRegisters;
    }
    return good;
}

// What the run counters add to one transaction: the poll thread's two calls around each request,
// in a loop of their own on the run's connection (the poll thread has ended). Nanoseconds.
double counter_ns_per_transaction() {
    ModbusConnection& connection = g_connections[0];
    const ModbusStringRecord& string = g_modbusStrs[0];
    const double cpu0 = seconds(CLOCK_THREAD_CPUTIME_ID);
    for (int i = 0; i < kCounterLoops; ++i) {
        const Transaction t =
            begin_transaction(connection, &g_interfaces[0], string, TransactionKind::Read);
        end_transaction(t, kRegisters, 0);
    }
    return (seconds(CLOCK_THREAD_CPUTIME_ID) - cpu0) * 1e9 / kCounterLoops;
}

// A "SYSConfig" string with one Stat tag per counter of the bench interface, refreshed in a loop
// as a poll thread refreshes it once a pass. Nanoseconds per tag.
double stat_tag_refresh_ns() {
    ModbusStringRecord& link = g_modbusStrs[1];
    clear_string_record(link);
    std::strcpy(link.Name, SYSCONFIG_STRING_NAME);
    link.Enable = 1;
    for (int c = 0; c < kStatCounterCount; ++c) {
        TagRecord& tag = g_tagSet.tags[kTags + c];
        clear_tag_record(tag);
        std::strcpy(tag.Name, "bench");
        std::strcpy(tag.ModbusStr, SYSCONFIG_STRING_NAME);
        std::strcpy(tag.Stat, kStatCounterNames[c]);
        tag.statCode = stat_code_of(tag.Stat);
        link.tagIndex[link.tagCount++] = kTags + c;
    }
    const int loops = kCounterLoops / kStatCounterCount;
    const double cpu0 = seconds(CLOCK_THREAD_CPUTIME_ID);
    for (int i = 0; i < loops; ++i) refresh_sysconfig(link);
    return (seconds(CLOCK_THREAD_CPUTIME_ID) - cpu0) * 1e9 / (loops * kStatCounterCount);
}

// Waits until the slave has seen `reads` requests and the poll thread is in its pass pause.
void wait_for_pass(const TestSlave& slave, int reads) {
    slave.wait_for_requests(reads, 20000ms);
    std::this_thread::sleep_for(50ms);
}

}  // namespace

// Instruction mode: the same number of reads by the plain client and by the poll thread.
int count_instructions(TestSlave& slave) {
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", slave.port());
    modbus_set_response_timeout(ctx, 5, 0);
    modbus_set_slave(ctx, 1);
    if (modbus_connect(ctx) != 0) return 1;
    counted_plain_reads(ctx, kWarmupPasses);
    const int good = counted_plain_reads(ctx, kCountedReads);
    modbus_close(ctx);
    modbus_free(ctx);
    slave.clear_requests();

    fill_tables(slave.port());
    g_interfaces[0].SlaveTimeout = 5000;  // the slave answers slowly under the instrumentation
    set_run_flag(true);
    initialize_modbus_connections();
    std::thread poller(modbus_thread_func, &g_connections[0]);
    slave.wait_for_requests(kWarmupPasses + kCountedReads, 600s);
    set_run_flag(false);
    poller.join();
    release_modbus_connections();
    std::printf("poll_bench --instructions: %d plain reads (%d good), %d poll-thread reads\n",
                kWarmupPasses + kCountedReads, kWarmupPasses + good, slave.request_count());
    std::printf("compare the inclusive counts of counted_plain_reads and modbus_thread_func\n");
    std::printf(
        "the run counters' share: begin_transaction and end_transaction against "
        "modbus_thread_func\n");
    return 0;
}

// With --instructions: only the counted loops, for
//   valgrind --tool=callgrind poll_bench --instructions
int main(int argc, char** argv) {
    Logger::init();
    Logger::setLevel(Logger::INFO);
    auto slave = TestSlave::tcp();
    if (!slave) return 1;
    std::vector<uint16_t> words(kRegisters);
    for (int r = 0; r + 1 < kRegisters; r += 2) {
        modbus_set_float_abcd(1.5f * static_cast<float>(r), &words[r]);
    }
    slave->set_registers(0, words);
    if (argc > 1 && std::strcmp(argv[1], "--instructions") == 0) {
        const int status = count_instructions(*slave);
        Logger::shutdown();
        return status;
    }

    // The twin runs beside the driver, on a slave of its own, so both meet the same load.
    auto twinSlave = TestSlave::tcp();
    if (!twinSlave) return 1;
    twinSlave->set_registers(0, words);
    const Figures hot = plain_libmodbus_loop(slave->port(), kBaselineReads, 0ms);
    slave->clear_requests();

    fill_tables(slave->port());
    set_run_flag(true);
    initialize_modbus_connections();
    std::thread poller(modbus_thread_func, &g_connections[0]);
    clockid_t pollerClock;
    pthread_getcpuclockid(poller.native_handle(), &pollerClock);
    wait_for_pass(*slave, kWarmupPasses);
    Figures twin{};
    std::thread twinThread(
        [&] { twin = plain_libmodbus_loop(twinSlave->port(), kMeasuredPasses, 100ms, 500ms); });
    // Sampled in each pass's 500 ms pause, so each sample holds one whole pass.
    const double cpu0 = seconds(pollerClock);
    std::vector<double> perPass;
    double passCpu0 = cpu0;
    for (int pass = 1; pass <= kMeasuredPasses; ++pass) {
        wait_for_pass(*slave, kWarmupPasses + pass);
        const double now = seconds(pollerClock);
        perPass.push_back((now - passCpu0) * 1e6);
        passCpu0 = now;
    }
    const double cpu = passCpu0 - cpu0;
    twinThread.join();
    // The pass time from the slave's own receive times: one read per pass.
    const auto requests = slave->requests();
    const double wall =
        std::chrono::duration<double>(requests[kWarmupPasses + kMeasuredPasses - 1].received -
                                      requests[kWarmupPasses - 1].received)
            .count();
    set_run_flag(false);
    poller.join();
    const double counterNs = counter_ns_per_transaction();
    const double statTagNs = stat_tag_refresh_ns();
    release_modbus_connections();
    Logger::shutdown();

    const double driverCpuUs = cpu * 1e6 / kMeasuredPasses;
    const double passMs = wall * 1e3 / kMeasuredPasses;
    const double beyondMs = passMs - kFixedPauseMs - twin.wallUsPerRead / 1e3;
    std::printf("poll_bench: one TCP slave on loopback, %d registers, %d float tags, PollDelay 0\n",
                kRegisters, kTags);
    std::printf(
        "  plain libmodbus, hot   cpu %8.1f us/read   wall %8.1f us/read   (%d reads back "
        "to back)\n",
        hot.cpuUsPerRead, hot.wallUsPerRead, kBaselineReads);
    std::printf(
        "  plain libmodbus, twin  cpu %8.1f us/read   wall %8.1f us/read   (%d reads, "
        "sleeps of 100 and 500 ms like a pass, beside the driver)\n",
        twin.cpuUsPerRead, twin.wallUsPerRead, kMeasuredPasses);
    std::printf("  driver poll thread     cpu %8.1f us/read   (%d passes, one read each)\n",
                driverCpuUs, kMeasuredPasses);
    std::printf("  cpu ratio driver/twin  %8.2f   mean of all reads\n",
                driverCpuUs / twin.cpuUsPerRead);
    const double driverMedianUs = median(perPass);
    std::printf(
        "  cpu ratio driver/twin  %8.2f   median read: driver %.1f us, twin %.1f us (goal <= "
        "1.2)\n",
        driverMedianUs / twin.cpuUsMedian, driverMedianUs, twin.cpuUsMedian);
    std::printf("  cpu ratio driver/hot   %8.2f\n", driverCpuUs / hot.cpuUsPerRead);
    std::printf(
        "  pass wall %8.3f ms = %.0f ms fixed pauses + %.3f ms request + %.3f ms beyond "
        "(goal < 1 ms)\n",
        passMs, kFixedPauseMs, twin.wallUsPerRead / 1e3, beyondMs);
    // Each read is one transaction; a pass also refreshes the Stat tags a configuration declares
    // (13 for one interface and 13 per string when mbm-host adds them).
    std::printf(
        "  run counters           %8.1f ns per transaction = %.2f %% of the driver's cpu per "
        "read (goal: a few %%)\n",
        counterNs, counterNs / 10.0 / driverCpuUs);
    std::printf(
        "  Stat tag refresh       %8.1f ns per tag; 26 tags a pass (the interface's and the "
        "string's) = %.2f %% of the driver's cpu per read\n",
        statTagNs, 26.0 * statTagNs / 10.0 / driverCpuUs);
    return 0;
}
