// The DataType codes as the tool describes them to users, read off the driver's own code table.
// Pure; any thread.
#include "datatype_codes.h"

#include "conversion/datatype_table.h"

namespace host {
namespace {

using datatype::Kind;

// A code the driver's byte cannot hold reads as code 0 in the tool's views.
const datatype::Entry& entry_of(unsigned code) {
    return datatype::kTable[code < datatype::kTable.size() ? code : 0];
}

bool is_32_bit(Kind kind) {
    return kind == Kind::Signed32 || kind == Kind::Unsigned32 || kind == Kind::Float32;
}

const char* order_text(datatype::Order order) {
    switch (order) {
        case datatype::CDAB:
            return "CDAB";
        case datatype::BADC:
            return "BADC";
        case datatype::DCBA:
            return "DCBA";
        default:
            return "ABCD";
    }
}

const char* kind_text(Kind kind) {
    switch (kind) {
        case Kind::Boolean:
            return "boolean (0 or 1)";
        case Kind::Signed16:
            return "signed 16-bit";
        case Kind::Signed32:
            return "signed 32-bit";
        case Kind::Unsigned32:
            return "unsigned 32-bit";
        case Kind::Float32:
            return "single float";
        case Kind::HighByte:
            return "high byte";
        case Kind::LowByte:
            return "low byte";
        default:
            return "unsigned 16-bit";
    }
}

// The 16-bit kinds that take a byte order: the rest read one byte or test the whole register.
bool is_16_bit_number(Kind kind) {
    return kind == Kind::Signed16 || kind == Kind::Unsigned16;
}

}  // namespace

std::string datatype_read_text(unsigned code) {
    const datatype::Entry& entry = entry_of(code);
    std::string text = kind_text(entry.kind);
    if (is_32_bit(entry.kind)) return text + ", " + order_text(entry.readOrder);
    if (is_16_bit_number(entry.kind) && entry.readOrder == datatype::BADC) {
        text += ", bytes exchanged";
    }
    return text;
}

bool datatype_writable(unsigned code) {
    return entry_of(code).writable;
}

std::string datatype_write_difference(unsigned code) {
    const datatype::Entry& entry = entry_of(code);
    if (!entry.writable || entry.readOrder == entry.writeOrder) return "";
    if (is_32_bit(entry.kind)) {
        return std::string("writes ") + order_text(entry.writeOrder) + ", reads " +
               order_text(entry.readOrder);
    }
    return entry.writeOrder == datatype::BADC
               ? "writes the two bytes exchanged, reads them unchanged"
               : "writes the two bytes unchanged, reads them exchanged";
}

int datatype_width(unsigned code) {
    return code < datatype::kTable.size() ? datatype::register_count(static_cast<uint8_t>(code))
                                          : 1;
}

}  // namespace host
