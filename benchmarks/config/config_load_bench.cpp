// Loading a configuration at the table limits against a bare tinyxml2 parse of the same file,
// with the dumps filtered (threshold INFO). Single-threaded; prints the ratio load / parse.
#include <benchmark/benchmark.h>
#include <tinyxml2.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "config/config_files.h"
#include "config/loader.h"
#include "logging/logger.h"

namespace {

const ScratchFile& limits_file() {
    static const ScratchFile file(limits_config(1, {}));
    return file;
}

// One iteration each, kept out of line so that callgrind can count their instructions:
//   valgrind --tool=callgrind --callgrind-out-file=cg.out config_load_bench
//       --benchmark_min_time=0.05
//   callgrind_annotate --inclusive=yes cg.out | grep _once
[[gnu::noinline]] bool bare_parse_once(const char* path) {
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    return document.LoadFile(path) == tinyxml2::XML_SUCCESS &&
           document.FirstChildElement("Options") != nullptr;
}

// As a start does it: the tables emptied, then the whole load with its (filtered) dumps.
[[gnu::noinline]] int load_once(const char* path) {
    Re_init_all_globle_variable();
    return load_tags_from_cfg(path, g_tagSet);
}

// The baseline: what any loader of this file must do at least.
void BM_BareParse(benchmark::State& state) {
    const char* path = limits_file().path();
    for (auto _ : state) benchmark::DoNotOptimize(bare_parse_once(path));
}

void BM_LoadTagsFromCfg(benchmark::State& state) {
    const char* path = limits_file().path();
    Logger::setLevel(Logger::INFO);
    for (auto _ : state) benchmark::DoNotOptimize(load_once(path));
    if (g_tagSet.count.load() != kLimitTags || g_strCount.load() != kLimitStrings ||
        g_interfaceCount.load() != kLimitSerial + kLimitTcp)
        state.SkipWithError("the configuration did not load at the limits");
}

// Repetitions in random interleaving, so that both see the same machine; the ratio takes each
// one's fastest repetition, the least disturbed by other work on a shared machine.
BENCHMARK(BM_BareParse)->Unit(benchmark::kMillisecond)->MinTime(0.2)->Repetitions(10);
BENCHMARK(BM_LoadTagsFromCfg)->Unit(benchmark::kMillisecond)->MinTime(0.2)->Repetitions(10);

// Keeps the fastest CPU time per iteration of each benchmark, to print the ratio at the end.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
            const double time = run.GetAdjustedCPUTime();
            auto [entry, added] = fastest.emplace(run.run_name.function_name, time);
            if (!added && time < entry->second) entry->second = time;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> fastest;
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto parse = reporter.fastest.find("BM_BareParse");
    const auto load = reporter.fastest.find("BM_LoadTagsFromCfg");
    if (parse != reporter.fastest.end() && load != reporter.fastest.end() && parse->second > 0)
        std::printf(
            "fastest CPU time: parse %.3f ms, load %.3f ms; ratio load / parse %.3f "
            "(goal at most 1.5)\n",
            parse->second, load->second, load->second / parse->second);
    benchmark::Shutdown();
    return 0;
}
