// Decoder tests: the worked register and coil vectors, the float patterns, and the code-1 DEBUG
// line. Single-threaded; starts the logger only inside debug_texts_while.
#include "conversion/decoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "captured_log.h"

namespace {

// Comparing the raw bits is stricter than comparing doubles: == treats -0.0 and 0.0 as equal and a
// NaN as unequal to itself. memcpy copies the representation without the undefined behaviour of a
// pointer cast.
uint64_t bits_of(double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// The argument's type picks the overload, so a double must be cast to float first to get the
// 32-bit pattern.
uint32_t bits_of(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

float float_of(uint32_t pattern) {
    float value;
    std::memcpy(&value, &pattern, sizeof value);
    return value;
}

// Codes listed here skip the check that the second register is ignored, so adding one by mistake
// weakens expect_decodes without any test failing.
bool reads_second_register(int code) {
    return code >= 6 && code <= 17;
}

// The filler is non-zero, so a decoder that reads a neighbouring register gets a visibly different
// value.
constexpr uint16_t kFiller = 0xA5A5;
constexpr int kBlockSize = 8;
// Offset 5 puts the pair at indexes 5 and 6 and leaves index 7 as filler. An offset of 7 would
// make decode_at write past the end of the block.
constexpr int kOffsets[] = {0, 5};

// Decodes (first, second) placed at offset in a block of filler, with the register after the
// pair also filler; second may be replaced by other to prove it is not read.
double decode_at(int code, uint16_t first, uint16_t second, int offset) {
    std::vector<uint16_t> block(kBlockSize, kFiller);
    block[offset] = first;
    block[offset + 1] = second;
    return extract_raw_32bit(block.data(), offset, static_cast<uint8_t>(code));
}

// A double holds each 32-bit integer and each float exactly, so one expected field serves integer
// and float codes, with no tolerance needed.
struct DecodeVector {
    std::vector<int> codes;
    uint16_t first;
    uint16_t second;
    double expected;
};

// Every code of every vector, at two offsets, compared bit for bit; codes that read one register
// must give the same value whatever the second register holds.
void expect_decodes(const std::vector<DecodeVector>& vectors) {
    for (const DecodeVector& v : vectors) {
        for (int code : v.codes) {
            for (int offset : kOffsets) {
                SCOPED_TRACE(::testing::Message()
                             << "code " << code << " registers 0x" << std::hex << v.first << ", 0x"
                             << v.second << std::dec << " offset " << offset);
                const double got = decode_at(code, v.first, v.second, offset);
                EXPECT_EQ(bits_of(got), bits_of(v.expected)) << got << " != " << v.expected;
                if (reads_second_register(code)) continue;
                // Between them, all zeros and all ones give each bit of the second register both
                // values. The result is compared with got, not v.expected, so a wrong decode is
                // not reported again here.
                for (uint16_t other : {uint16_t{0x0000}, uint16_t{0xFFFF}}) {
                    EXPECT_EQ(bits_of(decode_at(code, v.first, other, offset)), bits_of(got));
                }
            }
        }
    }
}

// Both ends are included, and first greater than last gives an empty list. The counter is an int,
// so a last of 255 still ends the loop, where a uint8_t would wrap to 0.
std::vector<int> codes_from(int first, int last) {
    std::vector<int> codes;
    for (int code = first; code <= last; ++code) codes.push_back(code);
    return codes;
}

// The first list is taken by value, so the caller's own vector is not extended.
std::vector<int> join(std::vector<int> a, const std::vector<int>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(RegisterDecoding, WorkedExamplesAndEdgeCases) {
    // These codes give the first register as an unsigned 16-bit number, so 0xFEDC reads as 65244,
    // where code 2 gives the signed -292.
    const std::vector<int> plain16 = join({0, 4}, codes_from(20, 255));
    // Codes 6 to 9 are signed, 10 to 13 unsigned and 14 to 17 float, each group running through
    // the same four byte orders. For 0x1234, 0x5678 these are 0x56781234, 0x34127856, 0x78563412
    // and 0x12345678. Codes 3 and 5 swap the bytes of the first register: 0xFEDC becomes 0xDCFE,
    // which is -8962 signed and 56574 unsigned. Codes 18 and 19 take its high and low byte. The
    // -0.0 row depends on the comparison by bits.
    expect_decodes({
        // First register 0x1234, second 0x5678.
        {join({2}, plain16), 0x1234, 0x5678, 4660},
        {{1}, 0x1234, 0x5678, 1.0},
        {{3, 5}, 0x1234, 0x5678, 13330},
        {{6, 10}, 0x1234, 0x5678, 1450709556},
        {{7, 11}, 0x1234, 0x5678, 873625686},
        {{8, 12}, 0x1234, 0x5678, 2018915346},
        {{9, 13}, 0x1234, 0x5678, 305419896},
        {{14}, 0x1234, 0x5678, 68189266378752.0},
        {{15}, 0x1234, 0x5678, 1.3641087548421638e-07},
        {{16}, 0x1234, 0x5678, 1.7378244361449504e+34},
        {{17}, 0x1234, 0x5678, 5.690456613903524e-28},
        {{18}, 0x1234, 0x5678, 18},
        {{19}, 0x1234, 0x5678, 52},
        // First register 0xFEDC, second 0xBA98: signed and unsigned readings differ.
        {plain16, 0xFEDC, 0xBA98, 65244},
        {{2}, 0xFEDC, 0xBA98, -292},
        {{3}, 0xFEDC, 0xBA98, -8962},
        {{5}, 0xFEDC, 0xBA98, 56574},
        {{6}, 0xFEDC, 0xBA98, -1164378404},
        {{10}, 0xFEDC, 0xBA98, 3130588892.0},
        {{7}, 0xFEDC, 0xBA98, -587294534},
        {{11}, 0xFEDC, 0xBA98, 3707672762.0},
        {{8}, 0xFEDC, 0xBA98, -1732584194},
        {{12}, 0xFEDC, 0xBA98, 2562383102.0},
        {{9}, 0xFEDC, 0xBA98, -19088744},
        {{13}, 0xFEDC, 0xBA98, 4275878552.0},
        {{18}, 0xFEDC, 0xBA98, 254},
        {{19}, 0xFEDC, 0xBA98, 220},
        // The pattern 0x40490FDB in each of the four orders.
        {{17}, 0x4049, 0x0FDB, 3.1415927410125732},
        {{14}, 0x0FDB, 0x4049, 3.1415927410125732},
        {{15}, 0x4940, 0xDB0F, 3.1415927410125732},
        {{16}, 0xDB0F, 0x4940, 3.1415927410125732},
        // Edges of the 16-bit and byte readings.
        {{1}, 0x0000, 0xFFFF, 0.0},
        {{1}, 0x0001, 0x0000, 1.0},
        {{1}, 0x8000, 0x0000, 1.0},
        {{3}, 0x00FF, 0x0000, -256},
        {{5}, 0x00FF, 0x0000, 65280},
        {{2}, 0x8000, 0x0000, -32768},
        {{2}, 0x7FFF, 0x0000, 32767},
        {plain16, 0xFFFF, 0x0000, 65535},
        {{18}, 0xABCD, 0x0000, 171},
        {{19}, 0xABCD, 0x0000, 205},
        // Edges of the 32-bit integer readings.
        {{9}, 0x8000, 0x0000, -2147483648.0},
        {{13}, 0x8000, 0x0000, 2147483648.0},
        {{9}, 0xFFFF, 0xFFFF, -1},
        {{13}, 0xFFFF, 0xFFFF, 4294967295.0},
        {{9}, 0x7FFF, 0xFFFF, 2147483647},
        // Edges of the float reading.
        {{14}, 0x0000, 0x3F80, 1.0},
        {{17}, 0x7F80, 0x0000, INFINITY},
        {{17}, 0xFF80, 0x0000, -INFINITY},
        {{17}, 0x8000, 0x0000, -0.0},
    });
}

// Float readings named by their single-precision pattern: the result is that float widened to
// double without change, NaN included.
TEST(RegisterDecoding, FloatPatternsWidenUnchanged) {
    struct Case {
        int code;
        uint16_t first, second;
        uint32_t pattern;
    };
    // Besides the four byte orders, the rows cover a quiet NaN, infinity, minus zero, the smallest
    // subnormal and the largest finite float.
    const Case cases[] = {
        {14, 0x1234, 0x5678, 0x56781234}, {15, 0x1234, 0x5678, 0x34127856},
        {16, 0x1234, 0x5678, 0x78563412}, {17, 0x1234, 0x5678, 0x12345678},
        {17, 0x7FC0, 0x0000, 0x7FC00000}, {14, 0x0000, 0x7FC0, 0x7FC00000},
        {17, 0x7F80, 0x0000, 0x7F800000}, {17, 0x8000, 0x0000, 0x80000000},
        {17, 0x0000, 0x0001, 0x00000001}, {17, 0x7F7F, 0xFFFF, 0x7F7FFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "code " << c.code << " pattern 0x" << std::hex << c.pattern);
        const double got = decode_at(c.code, c.first, c.second, 3);
        // Narrowing back to float loses nothing when the double came from a float, and comparing
        // patterns also works for NaN.
        EXPECT_EQ(bits_of(static_cast<float>(got)), c.pattern);
        EXPECT_EQ(std::isnan(got), std::isnan(float_of(c.pattern)));
        // NaN is unequal even to itself, so a value comparison would fail on a correct result.
        if (!std::isnan(got)) {
            EXPECT_EQ(got, static_cast<double>(float_of(c.pattern)));
        }
    }
}

TEST(RegisterDecoding, CodeOneLogsTheRegisterInLowerCaseHex) {
    const std::vector<std::string> texts = debug_texts_while([] {
        // 0x0001 shows that the hex is not zero-padded, and 0xABCD that its letters are lower
        // case.
        for (uint16_t first : {uint16_t{0x1234}, uint16_t{0x0001}, uint16_t{0x8000},
                               uint16_t{0x0000}, uint16_t{0xABCD}}) {
            decode_at(1, first, 0x5678, 0);
        }
        // No other code logs.
        for (int code = 0; code <= 255; ++code) {
            // Code 1 is left out because it would add a sixth text. A line from any other code
            // would make the list longer than expected and fail the comparison.
            if (code != 1) decode_at(code, 0x1234, 0x5678, 0);
        }
    });
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "Binary data received 1234 ",
                         "Binary data received 1 ",
                         "Binary data received 8000 ",
                         "Binary data received 0 ",
                         "Binary data received abcd ",
                     }));
}

TEST(CoilDecoding, CodeOneIsBooleanEveryOtherCodeTheByte) {
    for (int code = 0; code <= 255; ++code) {
        SCOPED_TRACE(::testing::Message() << "code " << code);
        // The 7s at both ends are guards: offsets 1 to 4 are read, so an index off by one in
        // either direction meets a different byte.
        const uint8_t block[] = {7, 0, 1, 5, 255, 7};
        const auto dt = static_cast<uint8_t>(code);
        EXPECT_EQ(extract_raw_bits(block, 1, dt), 0.0);
        EXPECT_EQ(extract_raw_bits(block, 2, dt), 1.0);
        // Any non-zero byte counts as true for code 1, so 5 becomes 1.0 there and stays 5.0 for
        // the other codes.
        EXPECT_EQ(extract_raw_bits(block, 3, dt), code == 1 ? 1.0 : 5.0);
        EXPECT_EQ(extract_raw_bits(block, 4, dt), code == 1 ? 1.0 : 255.0);
    }
}

TEST(CoilDecoding, CodeOneLogsTheByte) {
    const std::vector<std::string> texts = debug_texts_while([] {
        const uint8_t block[] = {0, 1, 5, 0xAB};
        // Six calls are made but four texts expected: these four log one line each, and codes 0
        // and 2 below must add none.
        for (int offset = 0; offset < 4; ++offset) extract_raw_bits(block, offset, 1);
        extract_raw_bits(block, 2, 0);
        extract_raw_bits(block, 2, 2);
    });
    // The byte is logged as received, not as the boolean result: 5 appears as 5 although code 1
    // returns 1.0 for it.
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "Binary data received 0 ",
                         "Binary data received 1 ",
                         "Binary data received 5 ",
                         "Binary data received ab ",
                     }));
}

}  // namespace
