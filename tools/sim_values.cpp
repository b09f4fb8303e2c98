// Parses the values file of `simulate` and writes its values into the slave's map.
// Parsing runs on the main thread; apply_values() under the map's mutex.
#include "sim_values.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "sim_slave.h"

namespace host {
namespace {

// The highest address a line may name. encode() also uses it to refuse a 32-bit value whose second
// register would fall at 65536.
constexpr int kMaxAddress = 65535;

// Matching is case-sensitive, so "Coil" is refused. On false, table keeps its earlier value.
bool parse_table(const std::string& word, SimTable& table) {
    if (word == "coil") {
        table = SimTable::Coil;
    } else if (word == "discrete") {
        table = SimTable::Discrete;
    } else if (word == "holding") {
        table = SimTable::Holding;
    } else if (word == "input") {
        table = SimTable::Input;
    } else {
        return false;
    }
    return true;
}

// strtod stops at the first character it cannot use, so the end pointer must reach the terminator:
// "12x" is refused, not read as 12. An empty word, which a missing field leaves behind, would pass
// that test and is refused on its own.
bool parse_number(const std::string& word, double& number) {
    char* end = nullptr;
    number = std::strtod(word.c_str(), &end);
    // nan and inf would pass every range check and then convert to no register at all.
    return !word.empty() && *end == '\0' && std::isfinite(number);
}

// The bits a register pair carries. f32 copies the float's bytes as they are: 1.5 gives
// 0x3FC00000. s32 goes through int32_t because converting a negative double straight to an
// unsigned type is undefined: -2 gives 0xFFFFFFFE. The caller checks the u32 and s32 ranges first.
uint32_t pattern_of(const std::string& kind, double number) {
    if (kind == "f32") {
        const float single = static_cast<float>(number);
        uint32_t pattern = 0;
        std::memcpy(&pattern, &single, sizeof pattern);
        return pattern;
    }
    if (kind == "s32") return static_cast<uint32_t>(static_cast<int32_t>(number));
    return static_cast<uint32_t>(number);
}

// "" on success, else the reason.
std::string encode(const std::string& encoding, double number, SimValue& value) {
    // The table is read here and the address further down, so the caller must have set both in
    // value before the call.
    const bool bit = value.table == SimTable::Coil || value.table == SimTable::Discrete;
    if (bit) {
        if (!encoding.empty()) return "coils and discrete inputs take no encoding";
        value.words = {static_cast<uint16_t>(number != 0.0 ? 1 : 0)};
        return "";
    }
    if (encoding.empty() || encoding == "u16") {
        // The range check must come before the cast, because converting a double that does not fit
        // is undefined. A fraction is dropped: 3.7 is stored as 3.
        if (number < 0 || number > 65535) return "u16 takes 0 to 65535";
        value.words = {static_cast<uint16_t>(number)};
        return "";
    }
    if (encoding == "s16") {
        if (number < -32768 || number > 32767) return "s16 takes -32768 to 32767";
        // The register holds the two's complement pattern: -1 becomes 0xFFFF, which is 65535.
        value.words = {static_cast<uint16_t>(static_cast<int16_t>(number))};
        return "";
    }
    // "f32-cdab" splits into kind "f32" and order "CDAB", in capitals as split_pattern() names its
    // orders. Without a dash the whole word is the kind and the order stays empty.
    const std::size_t dash = encoding.find('-');
    const std::string kind = encoding.substr(0, dash);
    std::string order = dash == std::string::npos ? "" : encoding.substr(dash + 1);
    for (char& c : order) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (kind != "u32" && kind != "s32" && kind != "f32") return "unknown encoding " + encoding;
    if (kind == "u32" && (number < 0 || number > 4294967295.0)) return "u32 takes 0 to 4294967295";
    if (kind == "s32" && (number < -2147483648.0 || number > 2147483647.0)) {
        return "s32 takes -2147483648 to 2147483647";
    }
    uint16_t first = 0, second = 0;
    if (!split_pattern(pattern_of(kind, number), order, first, second)) {
        return "unknown byte order in " + encoding + " (abcd, cdab, badc or dcba)";
    }
    if (value.address == kMaxAddress) return "a 32-bit value needs two registers";
    value.words = {first, second};
    return "";
}

}  // namespace

bool parse_values(const std::string& text, const std::string& fileName,
                  std::vector<SimValue>& values, std::string& error) {
    std::istringstream lines(text);
    std::string line;
    std::vector<SimValue> parsed;
    // Blank and comment-only lines are skipped below but still counted, so the number in an error
    // matches the line in the file.
    for (int number = 1; std::getline(lines, line); ++number) {
        const std::size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        std::istringstream words(line);
        std::string table, address, value, encoding, extra;
        if (!(words >> table)) continue;
        // Fields missing at the end of the line stay empty and are caught by the checks below;
        // encoding alone may be empty.
        words >> address >> value >> encoding >> extra;
        const std::string where = fileName + ":" + std::to_string(number) + ": ";
        SimValue entry;
        double addressNumber = 0, valueNumber = 0;
        if (!parse_table(table, entry.table)) {
            error = where + "unknown table '" + table + "' (coil, discrete, holding or input)";
            return false;
        }
        if (!parse_number(address, addressNumber) || addressNumber < 0 ||
            addressNumber > kMaxAddress || addressNumber != std::trunc(addressNumber)) {
            error = where + "the address must be a whole number from 0 to 65535";
            return false;
        }
        if (!parse_number(value, valueNumber)) {
            error = where + "missing or malformed value";
            return false;
        }
        if (!extra.empty()) {
            error = where + "unexpected text '" + extra + "'";
            return false;
        }
        entry.address = static_cast<int>(addressNumber);
        const std::string reason = encode(encoding, valueNumber, entry);
        if (!reason.empty()) {
            error = where + reason;
            return false;
        }
        parsed.push_back(entry);
    }
    // The caller's list is replaced only after the last line has parsed; on an error it keeps what
    // it held.
    values = std::move(parsed);
    return true;
}

bool read_values_file(const std::string& path, std::vector<SimValue>& values, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    std::stringstream all;
    all << in.rdbuf();
    return parse_values(all.str(), path, values, error);
}

// Values are written in file order, so a later line wins where two overlap. There is no bounds
// check: addresses must come from parse_values(), which keeps the last word at or below 65535, and
// the map's tables must reach that far.
void apply_values(const std::vector<SimValue>& values, modbus_mapping_t& map) {
    for (const SimValue& value : values) {
        for (std::size_t i = 0; i < value.words.size(); ++i) {
            const std::size_t at = static_cast<std::size_t>(value.address) + i;
            switch (value.table) {
                case SimTable::Coil:
                    map.tab_bits[at] = static_cast<uint8_t>(value.words[i]);
                    break;
                case SimTable::Discrete:
                    map.tab_input_bits[at] = static_cast<uint8_t>(value.words[i]);
                    break;
                case SimTable::Holding:
                    map.tab_registers[at] = value.words[i];
                    break;
                case SimTable::Input:
                    map.tab_input_registers[at] = value.words[i];
                    break;
            }
        }
    }
}

}  // namespace host
