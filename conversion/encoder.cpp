// Encoding of written values into register words, driven by the DataType code table.
// Called by the write request under the tag lock; stateless apart from the logger.
#include "conversion/encoder.h"

#include <cfloat>
#include <cmath>
#include <cstring>

#include "conversion/datatype_table.h"
#include "driver/runtime_tables.h"
#include "logging/logger.h"

namespace {

// Toward zero into int32, saturating at both ends (infinities included); NaN gives 0.
int32_t integer_truncation(const double value) {
    if (std::isnan(value)) return 0;
    if (value <= -2147483648.0) return INT32_MIN;
    if (value >= 2147483647.0) return INT32_MAX;
    return static_cast<int32_t>(value);
}

// Toward zero into uint32, negatives to 0, saturating above; NaN gives 0.
uint32_t unsigned_truncation(const double value) {
    if (std::isnan(value) || value <= 0.0) return 0;
    if (value >= 4294967295.0) return UINT32_MAX;
    return static_cast<uint32_t>(value);
}

// The unsigned 32-bit registers take their whole range: clamping at INT32_MAX would send
// 3000000000 to the slave as 2147483647 while the write reports success. Negative values keep
// the two's-complement pattern of their integer truncation.
uint32_t unsigned32_pattern(const double value) {
    if (value >= 2147483648.0) return unsigned_truncation(value);
    return static_cast<uint32_t>(integer_truncation(value));
}

// Nearest single-precision number, ties to even. Values that round beyond the single range become
// infinities of their sign; the explicit test keeps the narrowing conversion within range.
uint32_t float_pattern(const double value) {
    // Half an ulp above FLT_MAX: from here on, rounding to nearest reaches infinity.
    constexpr double kOverflow = 0x1.ffffffp127;  // 2^128 - 2^103
    float single;
    if (std::isnan(value)) {
        single = static_cast<float>(value);
    } else if (std::fabs(value) >= kOverflow) {
        single = std::signbit(value) ? -INFINITY : INFINITY;
    } else if (std::fabs(value) > FLT_MAX) {
        single = std::signbit(value) ? -FLT_MAX : FLT_MAX;
    } else {
        single = static_cast<float>(value);
    }
    uint32_t pattern;
    std::memcpy(&pattern, &single, sizeof pattern);
    return pattern;
}

uint16_t low_word(const uint32_t pattern, const datatype::Order order) {
    const auto word = static_cast<uint16_t>(pattern);
    return (order & datatype::BYTES_EXCHANGED) ? datatype::exchange_bytes(word) : word;
}

}  // namespace

int set_write_data(const ModbusStringRecord* string, const double* value, uint16_t* registers) {
    if (string == nullptr || value == nullptr) return -1;
    const uint8_t code = string->DataType;
    const double v = *value;
    Logger::log(Logger::DEBUG, "Received value: %f  and dataType: %d\n", v, static_cast<int>(code));
    const datatype::Entry& entry = datatype::kTable[code];
    if (!entry.writable) return -2;

    switch (entry.kind) {
        case datatype::Kind::Boolean:
            // NaN compares unequal to 0, so it sets the coil; negative zero clears it.
            registers[0] = v != 0.0 ? 0xFF00 : 0x0000;
            return 1;
        case datatype::Kind::Unsigned16:
        case datatype::Kind::Signed16:
            registers[0] = low_word(static_cast<uint32_t>(integer_truncation(v)), entry.writeOrder);
            return 1;
        case datatype::Kind::HighByte:
            registers[0] = static_cast<uint16_t>((unsigned_truncation(v) & 0xFFu) << 8);
            return 1;
        case datatype::Kind::LowByte:
            registers[0] = static_cast<uint16_t>(unsigned_truncation(v) & 0xFFu);
            return 1;
        case datatype::Kind::Signed32:
            datatype::pattern_to(static_cast<uint32_t>(integer_truncation(v)), entry.writeOrder,
                                 registers);
            return 2;
        case datatype::Kind::Unsigned32:
            datatype::pattern_to(unsigned32_pattern(v), entry.writeOrder, registers);
            return 2;
        case datatype::Kind::Float32:
            datatype::pattern_to(float_pattern(v), entry.writeOrder, registers);
            return 2;
    }
    return -2;
}
