// The DataType code table: for each of the 256 codes, the value kind and the byte orders in which
// it is read and written. Constant data; read by the decoders and the encoder on any thread.
#pragma once

#include <array>
#include <cstdint>

namespace datatype {

// What a code's registers hold. Codes 0 and 20 to 255 read as Unsigned16 but have no encoding.
enum class Kind : uint8_t {
    Unsigned16,
    Boolean,
    Signed16,
    Signed32,
    Unsigned32,
    Float32,
    HighByte,
    LowByte,
};

// A byte order as two independent steps, so that one routine reads and writes every order: the
// second register carries the high word, and/or the two bytes inside each register are exchanged.
// For the 16-bit kinds only the byte exchange applies.
enum Order : uint8_t {
    ABCD = 0,
    CDAB = 1,  // words swapped
    BADC = 2,  // bytes exchanged
    DCBA = 3,  // both
};
constexpr uint8_t WORDS_SWAPPED = 1;
constexpr uint8_t BYTES_EXCHANGED = 2;

struct Entry {
    Kind kind;
    Order readOrder;
    Order writeOrder;
    bool writable;  // false: the encoder answers -2 and writes nothing
};

// Codes 0 to 19. Slaves in the field are configured for the written layouts, so where a write
// order differs from the read order of the same code, that difference is deliberate.
constexpr std::array<Entry, 20> kNamedCodes{{
    /*  0 */ {Kind::Unsigned16, ABCD, ABCD, false},
    /*  1 */ {Kind::Boolean, ABCD, ABCD, true},
    /*  2 */ {Kind::Signed16, ABCD, BADC, true},
    /*  3 */ {Kind::Signed16, BADC, ABCD, true},
    /*  4 */ {Kind::Unsigned16, ABCD, BADC, true},
    /*  5 */ {Kind::Unsigned16, BADC, ABCD, true},
    // The 32-bit grid: value kind by rows of four, read order CDAB, BADC, DCBA, ABCD in each.
    /*  6 */ {Kind::Signed32, CDAB, DCBA, true},
    /*  7 */ {Kind::Signed32, BADC, ABCD, true},
    /*  8 */ {Kind::Signed32, DCBA, CDAB, true},
    /*  9 */ {Kind::Signed32, ABCD, ABCD, true},
    /* 10 */ {Kind::Unsigned32, CDAB, DCBA, true},
    /* 11 */ {Kind::Unsigned32, BADC, ABCD, true},
    /* 12 */ {Kind::Unsigned32, DCBA, CDAB, true},
    /* 13 */ {Kind::Unsigned32, ABCD, ABCD, true},
    /* 14 */ {Kind::Float32, CDAB, CDAB, true},
    /* 15 */ {Kind::Float32, BADC, ABCD, true},
    /* 16 */ {Kind::Float32, DCBA, CDAB, true},
    /* 17 */ {Kind::Float32, ABCD, ABCD, true},
    /* 18 */ {Kind::HighByte, ABCD, ABCD, true},
    /* 19 */ {Kind::LowByte, ABCD, ABCD, true},
}};

// Every code from 20 up behaves as code 0.
constexpr std::array<Entry, 256> make_table() {
    std::array<Entry, 256> table{};
    for (std::size_t code = 0; code < table.size(); ++code) {
        table[code] = code < kNamedCodes.size() ? kNamedCodes[code] : kNamedCodes[0];
    }
    return table;
}

inline constexpr std::array<Entry, 256> kTable = make_table();

// Registers one tag of the code spans in a register string: two for the 32-bit kinds (codes 6 to
// 17), one for every other code.
constexpr int register_count(uint8_t code) {
    const Kind kind = kTable[code].kind;
    return kind == Kind::Signed32 || kind == Kind::Unsigned32 || kind == Kind::Float32 ? 2 : 1;
}

constexpr uint16_t exchange_bytes(uint16_t word) {
    return static_cast<uint16_t>((word << 8) | (word >> 8));
}

// The 32-bit pattern, most significant byte first, that two registers hold in the given order.
constexpr uint32_t pattern_from(const uint16_t first, const uint16_t second, const Order order) {
    uint16_t high = (order & WORDS_SWAPPED) ? second : first;
    uint16_t low = (order & WORDS_SWAPPED) ? first : second;
    if (order & BYTES_EXCHANGED) {
        high = exchange_bytes(high);
        low = exchange_bytes(low);
    }
    return (static_cast<uint32_t>(high) << 16) | low;
}

// The inverse of pattern_from: the first and second register that hold pattern in order.
constexpr void pattern_to(const uint32_t pattern, const Order order, uint16_t* registers) {
    uint16_t high = static_cast<uint16_t>(pattern >> 16);
    uint16_t low = static_cast<uint16_t>(pattern);
    if (order & BYTES_EXCHANGED) {
        high = exchange_bytes(high);
        low = exchange_bytes(low);
    }
    registers[0] = (order & WORDS_SWAPPED) ? low : high;
    registers[1] = (order & WORDS_SWAPPED) ? high : low;
}

}  // namespace datatype
