// The caller's cost of Logger::log() beside spdlog's asynchronous logger doing the same work, and
// the logging thread's drain rate. Standard output goes to /dev/null; results go to stderr.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spdlog/async.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>

#include "logging/logger.h"

namespace {

void BM_Logger_BelowThreshold(benchmark::State& state) {
    Logger::setLevel(Logger::WARN);
    int i = 0;
    for (auto _ : state) Logger::log(Logger::DEBUG, "[%s] Slave %d - value %d\n", "tcp-1", 3, ++i);
    Logger::setLevel(Logger::DEBUG);
}
BENCHMARK(BM_Logger_BelowThreshold);

void BM_Logger_Queued(benchmark::State& state) {
    Logger::setLevel(Logger::DEBUG);
    Logger::init();
    int i = 0;
    for (auto _ : state) Logger::log(Logger::INFO, "[%s] Slave %d - value %d\n", "tcp-1", 3, ++i);
    Logger::shutdown();
}
BENCHMARK(BM_Logger_Queued)->Threads(1)->Threads(4);

// A text argument with a line break: the caller writes it as \x0A, piece by piece.
void BM_Logger_QueuedEscaped(benchmark::State& state) {
    Logger::setLevel(Logger::DEBUG);
    Logger::init();
    int i = 0;
    for (auto _ : state) Logger::log(Logger::INFO, "[%s] Slave %d - value %d\n", "tcp\n1", 3, ++i);
    Logger::shutdown();
}
BENCHMARK(BM_Logger_QueuedEscaped);

// The longest common line: a tag read at DEBUG with its name and four numbers.
void BM_Logger_QueuedTagRead(benchmark::State& state) {
    Logger::setLevel(Logger::DEBUG);
    Logger::init();
    int i = 0;
    for (auto _ : state) {
        Logger::log(Logger::DEBUG,
                    "Tag[%d] Name: %s, Tag Value: %.3f || Tag Quality : %d || Tag TimeStamp : "
                    "%ld  \r\n",
                    ++i, "energy_import_total", 1234.5, 0, 1767225600000L);
    }
    Logger::shutdown();
}
BENCHMARK(BM_Logger_QueuedTagRead);

std::shared_ptr<spdlog::logger> g_spd;

void BM_Spdlog_BelowThreshold(benchmark::State& state) {
    g_spd->set_level(spdlog::level::warn);
    int i = 0;
    for (auto _ : state) g_spd->debug("[{}] Slave {} - value {}", "tcp-1", 3, ++i);
}
BENCHMARK(BM_Spdlog_BelowThreshold);

void BM_Spdlog_Queued(benchmark::State& state) {
    g_spd->set_level(spdlog::level::debug);
    int i = 0;
    for (auto _ : state) g_spd->info("[{}] Slave {} - value {}", "tcp-1", 3, ++i);
}
BENCHMARK(BM_Spdlog_Queued)->Threads(1)->Threads(4);

// Lines per second that the logging thread writes out, from a full queue to /dev/null.
void report_drain_rate() {
    Logger::setLevel(Logger::DEBUG);
    const int lines = static_cast<int>(Logger::MAX_QUEUE_SIZE) - 1;
    double best = 0;
    for (int round = 0; round < 5; ++round) {
        for (int i = 0; i < lines; ++i) Logger::log(Logger::INFO, "[tcp-1] drained line %d\n", i);
        const auto start = std::chrono::steady_clock::now();
        Logger::init();
        Logger::shutdown();
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        best = std::max(best, lines / seconds);
    }
    std::fprintf(stderr, "logger drain rate to /dev/null: %.0f lines/s (best of 5 x %d lines)\n",
                 best, lines);
}

}  // namespace

int main(int argc, char** argv) {
    const int devNull = open("/dev/null", O_WRONLY);
    dup2(devNull, STDOUT_FILENO);
    close(devNull);
    // The same work on the other side: a bounded queue of 8192 that drops rather than blocks,
    // one worker thread, a plain line sink on standard output.
    spdlog::init_thread_pool(8192, 1);
    g_spd = spdlog::create_async_nb<spdlog::sinks::stdout_sink_mt>("bench");
    g_spd->set_pattern("[%Y-%m-%d %H:%M:%S] [ModbusMasterDriver] [%l] [TID:%t] %v");

    benchmark::Initialize(&argc, argv);
    benchmark::ConsoleReporter reporter;
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    report_drain_rate();
    spdlog::shutdown();
    return 0;
}
