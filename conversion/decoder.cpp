// Decoding of register and coil blocks into tag values, driven by the DataType code table.
// Called on the poll threads under the tag lock; stateless apart from the logger.
#include "conversion/decoder.h"

#include <cstring>

#include "conversion/datatype_table.h"
#include "logging/logger.h"

namespace {

double float_of(const uint32_t pattern) {
    float value;
    std::memcpy(&value, &pattern, sizeof value);
    return static_cast<double>(value);
}

}  // namespace

double extract_raw_32bit(const uint16_t* registers, int offset, uint8_t dataType) {
    const datatype::Entry& entry = datatype::kTable[dataType];
    const uint16_t first = registers[offset];
    const uint16_t word =
        (entry.readOrder & datatype::BYTES_EXCHANGED) ? datatype::exchange_bytes(first) : first;
    switch (entry.kind) {
        case datatype::Kind::Unsigned16:
            return word;
        case datatype::Kind::Signed16:
            return static_cast<int16_t>(word);
        case datatype::Kind::HighByte:
            return first >> 8;
        case datatype::Kind::LowByte:
            return first & 0xFFu;
        case datatype::Kind::Boolean:
            Logger::log(Logger::DEBUG, "Binary data received %x ", static_cast<unsigned>(first));
            return first != 0 ? 1.0 : 0.0;
        case datatype::Kind::Signed32:
        case datatype::Kind::Unsigned32:
        case datatype::Kind::Float32:
            break;
    }
    // Only the 32-bit kinds read the register after the tag's own.
    const uint32_t pattern = datatype::pattern_from(first, registers[offset + 1], entry.readOrder);
    if (entry.kind == datatype::Kind::Signed32) return static_cast<int32_t>(pattern);
    if (entry.kind == datatype::Kind::Unsigned32) return pattern;
    return float_of(pattern);
}

double extract_raw_bits(const uint8_t* coils, int offset, uint8_t dataType) {
    const uint8_t byte = coils[offset];
    if (datatype::kTable[dataType].kind != datatype::Kind::Boolean) return byte;
    Logger::log(Logger::DEBUG, "Binary data received %x ", static_cast<unsigned>(byte));
    return byte != 0 ? 1.0 : 0.0;
}
