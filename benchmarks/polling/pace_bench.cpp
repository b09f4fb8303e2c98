// Benchmark: what the opt-in pace buys, each figure beside its baseline from the same run: TCP
// reads per second, RTU bus use, a dead unit's cost, the default pace's overhead. Main thread,
// one poll thread at a time (a plain client thread beside it), and the slaves' server threads.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "driver/run_control.h"
#include "driver/runtime_tables.h"
#include "logging/logger.h"
#include "polling/connection_setup.h"
#include "polling/poll_cycle.h"
#include "support/pty_pair.h"
#include "support/tables.h"
#include "support/test_slave.h"
#include "support/wait.h"
#include "support/wire_slave.h"

using namespace mbm_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRegisters = 125;
constexpr int kTagsPerString = 10;

double seconds_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// The tables for one interface: its strings read `registers` holding registers of units 1..n
// (or all of unit 1 on TCP), each feeding a few float tags.
struct Line {
    InterfaceRecord& interface;
    explicit Line(bool tcp) : interface(g_interfaces[0]) {
        Tables::clear_tables();
        Tables::add_interface(tcp ? INTERFACE_TCP : INTERFACE_SERIAL, "bench");
        interface.SlaveTimeout = 1000;
    }
    void pauses(int slavePauseMs, int passPauseMs) {
        interface.options.SlavePause = slavePauseMs;
        interface.options.PassPause = passPauseMs;
        interface.options.given |= InterfaceOptions::kSlavePause | InterfaceOptions::kPassPause;
    }
    void add_string(uint32_t unit, int registers) {
        const std::string name = "s" + std::to_string(g_strCount.load());
        const int index = Tables::add_string(name.c_str(), "bench", unit, 3, 0,
                                             static_cast<uint32_t>(registers), 17);
        for (int t = 0; t < kTagsPerString; ++t) {
            const std::string tag = "t" + std::to_string(g_tagSet.count.load());
            Tables::add_tag(tag.c_str(), index, static_cast<uint32_t>(2 * t));
        }
    }
};

// Runs the poll thread of the tables for `duration`, after `settle`.
template <typename Watch>
void run_driver(Clock::duration settle, Clock::duration duration, Watch watch) {
    set_run_flag(true);
    initialize_modbus_connections();
    std::thread poller(modbus_thread_func, &g_connections[0]);
    std::this_thread::sleep_for(settle);
    watch(duration);
    set_run_flag(false);
    poller.join();
    release_modbus_connections();
}

// The plain loop's reads until `running` falls: the same blocks, back to back, one connection.
int plain_reads(int port, int strings, const std::atomic<bool>& running) {
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
    modbus_set_slave(ctx, 1);
    modbus_connect(ctx);
    uint16_t registers[kRegisters];
    int reads = 0;
    while (running.load()) {
        for (int s = 0; s < strings; ++s) {
            reads += modbus_read_registers(ctx, 0, kRegisters, registers) == kRegisters;
        }
    }
    modbus_close(ctx);
    modbus_free(ctx);
    return reads;
}

// TCP: string reads per second of the driver with no pauses, and of a plain libmodbus loop
// reading the same blocks back to back from a slave of the same kind, both at the same time so
// they meet the same load.
void tcp_throughput() {
    std::printf(
        "TCP, one interface, %d registers a string, SlavePause 0, PassPause 0, PollDelay 0\n",
        kRegisters);
    for (int strings : {1, 10}) {
        auto slave = TestSlave::tcp();
        auto plainSlave = TestSlave::tcp();
        Line line(true);
        std::strcpy(line.interface.IP, "127.0.0.1");
        line.interface.Port = slave->port();
        line.pauses(0, 0);
        for (int s = 0; s < strings; ++s) line.add_string(1, kRegisters);
        double driverRate = 0, plainRate = 0;
        run_driver(300ms, 3s, [&](Clock::duration d) {
            std::atomic<bool> running{true};
            int plain = 0;
            std::thread twin([&] { plain = plain_reads(plainSlave->port(), strings, running); });
            std::this_thread::sleep_for(100ms);  // the twin connected and warm
            const int before = slave->request_count();
            const int plainBefore = plainSlave->request_count();
            std::this_thread::sleep_for(d);
            const double window = std::chrono::duration<double>(d).count();
            driverRate = (slave->request_count() - before) / window;
            plainRate = (plainSlave->request_count() - plainBefore) / window;
            running.store(false);
            twin.join();
        });
        std::printf(
            "  %2d string%s: driver %8.0f reads/s, plain libmodbus %8.0f reads/s beside it, ratio "
            "%.2f (goal >= 0.80)\n",
            strings, strings == 1 ? " " : "s", driverRate, plainRate, driverRate / plainRate);
    }
}

// The line's busy time per transaction: request and response on the wire, each followed by the
// silence that ends a frame.
double busy_seconds(const WireRequest& r, int baud) {
    const auto busy = wire_time(r.requestBytes + r.responseBytes, baud) + 2 * frame_silence(baud);
    return std::chrono::duration<double>(busy).count();
}

// RTU with no pauses: the fraction of wall time the line carries frames and their silences, for a
// slave that answers only when a real line would deliver its answer.
void rtu_bus_use() {
    std::printf("RTU through a pty, 10 units of %d registers, wire-timed slave, pauses 0\n",
                kRegisters);
    for (int baud : {115200, 9600}) {
        PtyPair pty;
        WireSlave slave(pty.slave_end(), baud, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, true);
        Line line(false);
        std::strcpy(line.interface.COMPort, pty.master_end().c_str());
        line.interface.BaudRate = baud;
        line.interface.DataBit = 8;
        line.interface.StopBit = 1;
        line.interface.ParityBit = 'N';
        line.pauses(0, 0);
        for (uint32_t unit = 1; unit <= 10; ++unit) line.add_string(unit, kRegisters);
        const int transactions = baud > 19200 ? 60 : 16;
        run_driver(0ms, 0s, [&](Clock::duration) {
            wait_until([&] { return slave.request_count() >= transactions + 2; }, 60000ms);
        });
        const std::vector<WireRequest> all = slave.requests();
        double busy = 0, pureFrames = 0;
        for (int i = 1; i <= transactions; ++i) {
            busy += busy_seconds(all[i], baud);
            pureFrames += std::chrono::duration<double>(
                              wire_time(all[i].requestBytes + all[i].responseBytes, baud))
                              .count();
        }
        const double wall = seconds_between(all[1].received, all[transactions + 1].received);
        std::printf(
            "  %6d baud: busy %.3f s of %.3f s wall = %.3f (goal >= 0.90); frames alone "
            "%.3f\n",
            baud, busy, wall, busy / wall, pureFrames / wall);
    }
}

// Seconds between the first and the last read of unit 1 that `slave` answered after `from`,
// divided by the passes in between: the live units' pass time.
double pass_seconds(const WireSlave& slave, Clock::time_point from, int* passes) {
    std::vector<Clock::time_point> reads;
    for (const WireRequest& r : slave.requests()) {
        if (r.unitId == 1 && r.received >= from) reads.push_back(r.received);
    }
    *passes = static_cast<int>(reads.size()) - 1;
    if (*passes < 1) return 0;
    return seconds_between(reads.front(), reads.back()) / *passes;
}

// Unit 5 of 10 is dead. The live units' pass time at the default pace, against a line without
// the dead unit; measured over 25 s, so it holds two of the demoted unit's retries.
void dead_unit() {
    constexpr int kBaud = 115200;
    constexpr int kDead = 5;
    std::printf(
        "RTU at %d baud, 10 units of 10 registers, one dead, SlaveTimeout 300, default "
        "pauses\n",
        kBaud);
    struct Variant {
        const char* name;
        bool withDead;
        bool demote;
        Clock::duration window;
    };
    const Variant variants[] = {{"without the dead unit      ", false, false, 10s},
                                {"dead unit, no demotion     ", true, false, 10s},
                                {"dead unit, DemoteAfter 3 DemoteFor 10000", true, true, 25s}};
    double reference = 0;
    for (const Variant& v : variants) {
        PtyPair pty;
        WireSlave slave(pty.slave_end(), kBaud, {1, 2, 3, 4, 6, 7, 8, 9, 10}, true);
        Line line(false);
        std::strcpy(line.interface.COMPort, pty.master_end().c_str());
        line.interface.BaudRate = kBaud;
        line.interface.DataBit = 8;
        line.interface.StopBit = 1;
        line.interface.ParityBit = 'N';
        line.interface.SlaveTimeout = 300;
        if (v.demote) {
            line.interface.options.DemoteAfter = 3;
            line.interface.options.DemoteFor = 10000;
            line.interface.options.given |=
                InterfaceOptions::kDemoteAfter | InterfaceOptions::kDemoteFor;
        }
        for (uint32_t unit = 1; unit <= 10; ++unit) {
            if (static_cast<int>(unit) != kDead || v.withDead) line.add_string(unit, 10);
        }
        Clock::time_point from{};
        run_driver(0s, v.window, [&](Clock::duration d) {
            // Past the dead unit's first failures (the ones that demote it).
            wait_until(
                [&] {
                    int dead = 0;
                    for (const WireRequest& r : slave.requests()) dead += r.unitId == kDead;
                    return !v.withDead || dead >= 3;
                },
                20000ms);
            from = Clock::now();
            std::this_thread::sleep_for(d);
        });
        int passes = 0;
        const double pass = pass_seconds(slave, from, &passes);
        if (!v.withDead) reference = pass;
        std::printf("  %s pass %7.1f ms over %2d passes", v.name, pass * 1e3, passes);
        if (v.withDead) std::printf(", ratio %.3f", pass / reference);
        std::printf("%s\n", v.demote ? " (goal <= 1.05)" : "");
    }
}

// The default pace on TCP, one string: the pass time beyond the fixed 100 + 500 ms and the
// request itself.
void default_pace() {
    auto slave = TestSlave::tcp();
    Line line(true);
    std::strcpy(line.interface.IP, "127.0.0.1");
    line.interface.Port = slave->port();
    line.add_string(1, kRegisters);
    constexpr int kPasses = 15;
    run_driver(0s, 0s, [&](Clock::duration) { slave->wait_for_requests(kPasses + 2, 20000ms); });
    const std::vector<Request> all = slave->requests();
    // The median pass: a pass that the shared machine held up does not count.
    std::vector<double> passes;
    for (int i = 1; i <= kPasses; ++i) {
        passes.push_back(seconds_between(all[i].received, all[i + 1].received) * 1e3);
    }
    std::nth_element(passes.begin(), passes.begin() + kPasses / 2, passes.end());
    const double passMs = passes[kPasses / 2];

    modbus_t* ctx = modbus_new_tcp("127.0.0.1", slave->port());
    modbus_set_slave(ctx, 1);
    modbus_connect(ctx);
    uint16_t registers[kRegisters];
    const auto start = Clock::now();
    for (int i = 0; i < 200; ++i) modbus_read_registers(ctx, 0, kRegisters, registers);
    const double requestMs = seconds_between(start, Clock::now()) * 1e3 / 200;
    modbus_close(ctx);
    modbus_free(ctx);
    const double fixedMs = static_cast<double>(kSlavePauseMs + kPassPauseMs);
    std::printf(
        "Default pace, TCP, one string: median pass %.3f ms = %.0f ms pauses + %.3f ms request "
        "+ %.3f ms beyond (goal < 1 ms)\n",
        passMs, fixedMs, requestMs, passMs - fixedMs - requestMs);
}

}  // namespace

int main() {
    Logger::init();
    Logger::setLevel(Logger::ERROR);
    tcp_throughput();
    rtu_bus_use();
    dead_unit();
    default_pace();
    Logger::shutdown();
    return 0;
}
