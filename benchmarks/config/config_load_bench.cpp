// Loading a configuration at the table limits against a bare tinyxml2 parse of the same file,
// with the dumps filtered (threshold INFO). Single-threaded; prints the ratio load / parse.
#include <benchmark/benchmark.h>
#include <tinyxml2.h>

#include <cstdio>
#include <map>
#include <string>

#include "config/config_files.h"
#include "config/loader.h"
#include "logging/logger.h"

namespace {

const ScratchFile& limits_file() {
    static const ScratchFile file(limits_config(1, {}));
    return file;
}

// The baseline: what any loader of this file must do at least.
void BM_BareParse(benchmark::State& state) {
    const char* path = limits_file().path();
    for (auto _ : state) {
        tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
        document.LoadFile(path);
        benchmark::DoNotOptimize(document.FirstChildElement("Options"));
    }
}

void BM_LoadTagsFromCfg(benchmark::State& state) {
    const char* path = limits_file().path();
    Logger::setLevel(Logger::INFO);
    for (auto _ : state) {
        Re_init_all_globle_variable();
        benchmark::DoNotOptimize(load_tags_from_cfg(path, g_tagSet));
    }
    if (g_tagSet.count.load() != kLimitTags || g_strCount.load() != kLimitStrings ||
        g_interfaceCount.load() != kLimitSerial + kLimitTcp)
        state.SkipWithError("the configuration did not load at the limits");
}

BENCHMARK(BM_BareParse)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_LoadTagsFromCfg)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Remembers the CPU time per iteration of each run, to print the ratio at the end.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && run.iterations > 0)
                cpuTime[run.run_name.function_name] = run.GetAdjustedCPUTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> cpuTime;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto parse = reporter.cpuTime.find("BM_BareParse");
    const auto load = reporter.cpuTime.find("BM_LoadTagsFromCfg");
    if (parse != reporter.cpuTime.end() && load != reporter.cpuTime.end() && parse->second > 0)
        std::printf("ratio load / parse (CPU time): %.3f (goal at most 1.5)\n",
                    load->second / parse->second);
    benchmark::Shutdown();
    return 0;
}
