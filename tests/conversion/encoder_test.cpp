// Encoder tests: the worked write vectors, the truncation and rounding edges, the codes without
// an encoding, the DEBUG line, and round trips through the decoder. Single-threaded.
#include "conversion/encoder.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <vector>

#include "captured_log.h"
#include "conversion/decoder.h"
#include "driver/runtime_tables.h"

namespace {

constexpr uint16_t kKeepFirst = 0xAAAA;  // what the caller left in a word not written
constexpr uint16_t kKeepSecond = 0xBBBB;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Encoded {
    int result;
    uint16_t first;
    uint16_t second;
};

Encoded encode(double value, int code) {
    ModbusStringRecord string{};
    string.DataType = static_cast<uint8_t>(code);
    uint16_t registers[2] = {kKeepFirst, kKeepSecond};
    const int result = set_write_data(&string, &value, registers);
    return {result, registers[0], registers[1]};
}

struct EncodeVector {
    double value;
    std::vector<int> codes;
    int result;
    uint16_t first;   // kKeepFirst when not written
    uint16_t second;  // kKeepSecond when not written
};

void expect_encodes(const std::vector<EncodeVector>& vectors) {
    for (const EncodeVector& v : vectors) {
        for (int code : v.codes) {
            SCOPED_TRACE(::testing::Message() << "value " << v.value << " code " << code);
            const Encoded got = encode(v.value, code);
            EXPECT_EQ(got.result, v.result);
            EXPECT_EQ(got.first, v.first) << std::hex << got.first;
            EXPECT_EQ(got.second, v.second) << std::hex << got.second;
        }
    }
}

std::vector<int> codes_from(int first, int last) {
    std::vector<int> codes;
    for (int code = first; code <= last; ++code) codes.push_back(code);
    return codes;
}

TEST(RegisterEncoding, WorkedExamples) {
    const uint16_t none = kKeepSecond;
    expect_encodes({
        {4660, {2, 4}, 1, 0x3412, none},
        {4660, {3, 5}, 1, 0x1234, none},
        {-2, {2}, 1, 0xFEFF, none},
        {-2, {3}, 1, 0xFFFE, none},
        {70000, {3}, 1, 0x1170, none},
        {305419896, {6, 10}, 2, 0x7856, 0x3412},
        {305419896, {7, 9, 11, 13}, 2, 0x1234, 0x5678},
        {305419896, {8, 12}, 2, 0x5678, 0x1234},
        {3.9, {9}, 2, 0x0000, 0x0003},
        {-3.9, {9}, 2, 0xFFFF, 0xFFFD},
        {1.0, {14, 16}, 2, 0x0000, 0x3F80},
        {1.0, {15, 17}, 2, 0x3F80, 0x0000},
        {3.1415927, {14, 16}, 2, 0x0FDB, 0x4049},
        {3.1415927, {15, 17}, 2, 0x4049, 0x0FDB},
        {300, {18}, 1, 0x2C00, none},
        {300, {19}, 1, 0x002C, none},
        {0, {1}, 1, 0x0000, none},
        {5.5, {1}, 1, 0xFF00, none},
        {-1, {1}, 1, 0xFF00, none},
    });
}

TEST(RegisterEncoding, TruncationSaturationAndSpecialValues) {
    const uint16_t none = kKeepSecond;
    expect_encodes({
        // Coil: only zero (of either sign) clears it.
        {-0.0, {1}, 1, 0x0000, none},
        {kNaN, {1}, 1, 0xFF00, none},
        {INFINITY, {1}, 1, 0xFF00, none},
        // 16-bit: the low half of the saturated truncation.
        {70000, {2}, 1, 0x7011, none},
        {-70000.9, {3, 5}, 1, 0xEE90, none},
        {1e10, {3}, 1, 0xFFFF, none},
        {-1e10, {3}, 1, 0x0000, none},
        {kNaN, {2, 3, 4, 5}, 1, 0x0000, none},
        // Signed 32-bit saturates at both ends; NaN is 0.
        {1e10, {9}, 2, 0x7FFF, 0xFFFF},
        {INFINITY, {9}, 2, 0x7FFF, 0xFFFF},
        {2147483647.9, {9}, 2, 0x7FFF, 0xFFFF},
        {-1e10, {9}, 2, 0x8000, 0x0000},
        {-INFINITY, {9}, 2, 0x8000, 0x0000},
        {-2147483648.9, {9}, 2, 0x8000, 0x0000},
        {kNaN, {6, 7, 8, 9}, 2, 0x0000, 0x0000},
        {-0.0, {9}, 2, 0x0000, 0x0000},
        // Unsigned 32-bit: the whole unsigned range; above it 4294967295; negatives and NaN as
        // for the signed codes.
        {3000000000.0, {10}, 2, 0x005E, 0xD0B2},
        {3000000000.0, {11, 13}, 2, 0xB2D0, 0x5E00},
        {3000000000.0, {12}, 2, 0x5E00, 0xB2D0},
        {2147483648.0, {13}, 2, 0x8000, 0x0000},
        {2147483647.9, {13}, 2, 0x7FFF, 0xFFFF},
        {4294967295.0, {13}, 2, 0xFFFF, 0xFFFF},
        {4294967295.9, {13}, 2, 0xFFFF, 0xFFFF},
        {4294967296.0, {10, 11, 12, 13}, 2, 0xFFFF, 0xFFFF},
        {INFINITY, {13}, 2, 0xFFFF, 0xFFFF},
        {-2, {13}, 2, 0xFFFF, 0xFFFE},
        {-1e10, {13}, 2, 0x8000, 0x0000},
        {-INFINITY, {13}, 2, 0x8000, 0x0000},
        {kNaN, {10, 11, 12, 13}, 2, 0x0000, 0x0000},
        // Bytes: unsigned truncation, low 8 bits.
        {256, {18}, 1, 0x0000, none},
        {255.9, {18}, 1, 0xFF00, none},
        {-5, {18}, 1, 0x0000, none},
        {-5, {19}, 1, 0x0000, none},
        {511, {19}, 1, 0x00FF, none},
        {INFINITY, {18}, 1, 0xFF00, none},
        {kNaN, {18, 19}, 1, 0x0000, none},
        // Single precision: nearest, ties to even; beyond the range infinities of the sign.
        {1e39, {14}, 2, 0x0000, 0x7F80},
        {-1e39, {17}, 2, 0xFF80, 0x0000},
        {INFINITY, {17}, 2, 0x7F80, 0x0000},
        {-INFINITY, {15}, 2, 0xFF80, 0x0000},
        {-0.0, {17}, 2, 0x8000, 0x0000},
        {kNaN, {17}, 2, 0x7FC0, 0x0000},
        {16777217.0, {17}, 2, 0x4B80, 0x0000},  // tie: down to the even 2^24
        {16777219.0, {17}, 2, 0x4B80, 0x0002},  // tie: up to the even 16777220
        {FLT_MAX, {17}, 2, 0x7F7F, 0xFFFF},
        {0x1.fffffefp127, {17}, 2, 0x7F7F, 0xFFFF},  // below the half ulp: stays finite
        {0x1.ffffffp127, {17}, 2, 0x7F80, 0x0000},   // the half ulp: ties to infinity
        {-0x1.fffffefp127, {17}, 2, 0xFF7F, 0xFFFF},
        {1e-50, {17}, 2, 0x0000, 0x0000},
    });
}

TEST(RegisterEncoding, CodesWithoutEncodingWriteNothing) {
    std::vector<int> codes = codes_from(20, 255);
    codes.push_back(0);
    expect_encodes({{4660, codes, -2, kKeepFirst, kKeepSecond}});
}

TEST(RegisterEncoding, MissingStringOrValueIsRejectedSilently) {
    const std::vector<std::string> texts = debug_texts_while([] {
        ModbusStringRecord string{};
        string.DataType = 9;
        double value = 1;
        uint16_t registers[2] = {kKeepFirst, kKeepSecond};
        EXPECT_EQ(set_write_data(nullptr, &value, registers), -1);
        EXPECT_EQ(set_write_data(&string, nullptr, registers), -1);
        EXPECT_EQ(registers[0], kKeepFirst);
        EXPECT_EQ(registers[1], kKeepSecond);
    });
    EXPECT_TRUE(texts.empty());
}

TEST(RegisterEncoding, EveryCodeLogsValueAndCode) {
    const std::vector<std::string> texts = debug_texts_while([] {
        encode(4660, 2);
        encode(-3.9, 9);
        encode(1, 0);
        encode(1, 200);
    });
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "Received value: 4660.000000  and dataType: 2\n",
                         "Received value: -3.900000  and dataType: 9\n",
                         "Received value: 1.000000  and dataType: 0\n",
                         "Received value: 1.000000  and dataType: 200\n",
                     }));
}

// Written with a code and read back from the same registers with the same code: the layouts of
// the field's slaves make some of these come back changed, on purpose.
TEST(RegisterEncoding, ReadBackWithTheSameCode) {
    struct Case {
        double value;
        std::vector<int> codes;
        double readBack;
    };
    const Case cases[] = {
        {4660, {2}, 13330},
        {305419896, {6, 7, 8, 10, 11, 12}, 873625686},
        {1.0, {15}, -5.7856362579534463e-39},
        {305419896, {9, 13}, 305419896},
        {-2147483648.0, {9}, -2147483648.0},
        {-2, {13}, 4294967294.0},
        {3000000000.0, {13}, 3000000000.0},
        {4294967295.0, {13}, 4294967295.0},
        {3.1415927, {14, 17}, 3.1415927410125732},
        {200, {18, 19}, 200},
        {-7, {1}, 1.0},
    };
    for (const Case& c : cases) {
        for (int code : c.codes) {
            SCOPED_TRACE(::testing::Message() << "value " << c.value << " code " << code);
            const Encoded got = encode(c.value, code);
            const uint16_t block[] = {got.first, got.second};
            EXPECT_EQ(extract_raw_32bit(block, 0, static_cast<uint8_t>(code)), c.readBack);
        }
    }
}

}  // namespace
