// The DataType code table as the tool describes it to users.
// Pure data; any thread.
#include "datatype_codes.h"

namespace host {
namespace {

constexpr const char* kOrders[] = {"CDAB", "BADC", "DCBA", "ABCD"};
constexpr const char* kKinds[] = {"signed 32-bit", "unsigned 32-bit", "single float"};

}  // namespace

std::string datatype_read_text(unsigned code) {
    switch (code) {
        case 1:
            return "boolean (0 or 1)";
        case 2:
            return "signed 16-bit";
        case 3:
            return "signed 16-bit, bytes exchanged";
        case 4:
            return "unsigned 16-bit";
        case 5:
            return "unsigned 16-bit, bytes exchanged";
        case 18:
            return "high byte";
        case 19:
            return "low byte";
        default:
            break;
    }
    if (code >= 6 && code <= 17) {
        return std::string(kKinds[(code - 6) / 4]) + ", " + kOrders[(code - 6) % 4];
    }
    return "unsigned 16-bit";  // 0 and 20 to 255
}

bool datatype_writable(unsigned code) {
    return code >= 1 && code <= 19;
}

std::string datatype_write_difference(unsigned code) {
    switch (code) {
        case 2:
        case 4:
            return "writes the two bytes exchanged, reads them unchanged";
        case 3:
        case 5:
            return "writes the two bytes unchanged, reads them exchanged";
        case 6:
        case 10:
            return "writes DCBA, reads CDAB";
        case 7:
        case 11:
        case 15:
            return "writes ABCD, reads BADC";
        case 8:
        case 12:
        case 16:
            return "writes CDAB, reads DCBA";
        default:
            return "";
    }
}

int datatype_width(unsigned code) {
    return code >= 6 && code <= 17 ? 2 : 1;
}

}  // namespace host
