// The demo slave's live values: a counter, meter readings in several byte orders, a running
// light on the coils. Pure function of time; called under the slave map's mutex.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "demo.h"
#include "sim_slave.h"

namespace host {
namespace {

// Narrows to single precision first, then copies the bits unchanged; 230.0 gives 0x43660000.
uint32_t float_pattern(double value) {
    const float single = static_cast<float>(value);
    uint32_t pattern = 0;
    std::memcpy(&pattern, &single, sizeof pattern);
    return pattern;
}

// Fills address and address + 1, with no bounds check.
void put32(uint16_t* table, int address, uint32_t pattern, const char* order) {
    split_pattern(pattern, order, table[address], table[address + 1]);
}

}  // namespace

// The map needs at least 122 holding registers, 51 input registers and 4 coils.
void demo_values(double seconds, modbus_mapping_t& map) {
    const double t = seconds;
    // 2.6 s gives 10 ticks; the 16-bit register wraps after 65536 ticks, 16384 s.
    const auto ticks = static_cast<uint32_t>(t * 4);  // a quarter second each

    map.tab_registers[0] = static_cast<uint16_t>(ticks);
    map.tab_registers[1] = static_cast<uint16_t>(static_cast<uint32_t>(t));
    for (int coil = 0; coil < 4; ++coil) {
        // One coil is on at a time: at 6 s, 6 % 4 lights coil 2.
        map.tab_bits[coil] = static_cast<uint32_t>(t) % 4 == static_cast<uint32_t>(coil) ? 1 : 0;
    }
    // Swings from -50 to 250; a negative value is stored as two's complement, -50 as 65486.
    const auto temperature = static_cast<int16_t>(std::lround(100 + 150 * std::sin(t / 7)));
    map.tab_input_registers[50] = static_cast<uint16_t>(temperature);

    // One value in two layouts, so both energy tags should show the same number.
    const uint32_t energy = 1234567u + static_cast<uint32_t>(t * 20);
    put32(map.tab_registers, 100, energy, "ABCD");
    put32(map.tab_registers, 110, energy, "CDAB");
    const auto power = static_cast<int32_t>(std::lround(1500 * std::sin(t / 3)));
    put32(map.tab_registers, 120, static_cast<uint32_t>(power), "DCBA");

    for (int phase = 0; phase < 3; ++phase) {
        const double volts = 230 + 1.5 * std::sin(t + 2.1 * phase);
        // Two registers per phase: 0, 2 and 4.
        put32(map.tab_input_registers, 2 * phase, float_pattern(volts), "ABCD");
    }
    put32(map.tab_input_registers, 10, float_pattern(50 + 0.05 * std::sin(t / 2)), "CDAB");
    const double amps = 6.5 + 2 * std::sin(t / 5);
    put32(map.tab_input_registers, 20, float_pattern(amps), "BADC");
    put32(map.tab_input_registers, 30, float_pattern(amps), "DCBA");
}

}  // namespace host
