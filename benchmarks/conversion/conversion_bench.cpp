// Decoding a full 125-register block into the 62 tags a string of one kind can hold, in ns per
// tag, against a baseline that only widens each register. Single-threaded; threshold INFO.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "conversion/decoder.h"
#include "logging/logger.h"

namespace {

constexpr int kBlockRegisters = 125;
constexpr int kTags = 62;  // two registers each for the 32-bit kinds: offsets 0 to 122

const std::vector<uint16_t>& block() {
    static const std::vector<uint16_t> registers = [] {
        std::vector<uint16_t> r(kBlockRegisters);
        for (int i = 0; i < kBlockRegisters; ++i) r[i] = static_cast<uint16_t>(0x3F80 + 977 * i);
        return r;
    }();
    return registers;
}

// The baseline: an out-of-line call per tag that only widens the first register, the least a
// decoder could do.
[[gnu::noinline]] double widen_only(const uint16_t* registers, int offset, uint8_t) {
    return registers[offset];
}

// One pass over the block, kept out of line so that callgrind can count its instructions:
//   valgrind --tool=callgrind --callgrind-out-file=cg.out conversion_bench
//       --benchmark_min_time=0.01
//   callgrind_annotate --inclusive=yes cg.out | grep decode_block
template <double (*Decode)(const uint16_t*, int, uint8_t)>
[[gnu::noinline]] double decode_block(const uint16_t* registers, uint8_t code, double* values) {
    for (int tag = 0; tag < kTags; ++tag) values[tag] = Decode(registers, 2 * tag, code);
    return values[kTags - 1];
}

template <double (*Decode)(const uint16_t*, int, uint8_t)>
void BM_DecodeBlock(benchmark::State& state) {
    Logger::setLevel(Logger::INFO);
    const auto code = static_cast<uint8_t>(state.range(0));
    double values[kTags];
    for (auto _ : state) {
        benchmark::DoNotOptimize(decode_block<Decode>(block().data(), code, values));
        benchmark::ClobberMemory();
    }
    // Seconds per tag, printed with its SI prefix ("2.1n" is 2.1 ns).
    state.counters["per_tag"] = benchmark::Counter(
        kTags, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

}  // namespace

// Code 0 is the baseline's arguments; the value is ignored by widen_only.
BENCHMARK_TEMPLATE(BM_DecodeBlock, widen_only)->ArgName("baseline")->Arg(0);
BENCHMARK_TEMPLATE(BM_DecodeBlock, extract_raw_32bit)
    ->ArgName("code")
    ->Arg(4)    // unsigned 16-bit
    ->Arg(3)    // signed 16-bit, bytes exchanged
    ->Arg(1)    // boolean: its DEBUG line below the threshold
    ->Arg(9)    // signed 32-bit ABCD
    ->Arg(12)   // unsigned 32-bit DCBA
    ->Arg(17)   // float ABCD
    ->Arg(16);  // float DCBA

BENCHMARK_MAIN();
