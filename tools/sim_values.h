// The values file of `simulate`: one assignment per line, "TABLE ADDRESS VALUE [ENCODING]".
// Parsing is pure; apply() runs inside SimSlave::update(), under the map's mutex.
#pragma once

#include <modbus/modbus.h>

#include <string>
#include <vector>

namespace host {

enum class SimTable { Coil, Discrete, Holding, Input };

struct SimValue {
    SimTable table = SimTable::Holding;
    int address = 0;
    std::vector<uint16_t> words;  // one or two registers, or one coil state
};

// Tables: coil, discrete, holding, input. Encodings for registers: u16 (the default), s16, and
// u32, s32, f32 each with -abcd, -cdab, -badc or -dcba. '#' starts a comment.
// false with "FILE:LINE: reason" in error.
bool parse_values(const std::string& text, const std::string& fileName,
                  std::vector<SimValue>& values, std::string& error);
bool read_values_file(const std::string& path, std::vector<SimValue>& values, std::string& error);
void apply_values(const std::vector<SimValue>& values, modbus_mapping_t& map);

}  // namespace host
