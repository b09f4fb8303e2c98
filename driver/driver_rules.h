// The rules the driver applies and the host tool checks against: table limits, the read buffers,
// the read-failure bit, what each function code reads and writes, unit ids. Constants only.
#pragma once

#include <cstdint>

constexpr int MAX_INTERFACES = 10;
constexpr int MAX_CONNECTIONS = 10;
constexpr int MAX_MODBUS_STRINGS = 100;
constexpr int MAX_TAGS = 4000;
constexpr int MAX_TAGS_PER_STRING = 100;
constexpr int MAX_PENDING_WRITES = 10;
constexpr int PENDING_WRITE_WORDS = 256;
constexpr const char* SYSCONFIG_STRING_NAME = "SYSConfig";
// The bit of a tag's status and quality that says its last read failed, or that no run has
// read it since its file last failed to load.
constexpr uint8_t READ_FAILURE_BIT = 0x40;

// Entries of each of a poll thread's read buffers (registers, and coils one byte each).
constexpr int READ_BUFFER_ENTRIES = 256;
// What one request may ask for by the protocol (libmodbus's MODBUS_MAX_READ_REGISTERS and
// MODBUS_MAX_READ_BITS; function_codes.cpp checks that they agree).
constexpr uint32_t PROTOCOL_MAX_READ_REGISTERS = 125;
constexpr uint32_t PROTOCOL_MAX_READ_BITS = 2000;
// The highest register or coil address a Modbus request can carry.
constexpr uint32_t HIGHEST_MODBUS_ADDRESS = 0xFFFF;
// The unit ids libmodbus takes: 0 to 247 on every line, and 255 on TCP (the id a gateway ignores).
constexpr uint32_t HIGHEST_UNIT_ID = 247;
constexpr uint32_t TCP_IGNORED_UNIT_ID = 255;

// Function codes 1 coils, 2 discrete inputs, 3 holding registers, 4 input registers: the driver
// reads these four and writes coils (5 and 15) and holding registers (6 and 16).
constexpr bool reads_allowed(uint32_t functionCode) {
    return functionCode >= 1 && functionCode <= 4;
}
constexpr bool writes_allowed(uint32_t functionCode) {
    return functionCode == 1 || functionCode == 3;
}
constexpr bool reads_registers(uint32_t functionCode) {
    return functionCode == 3 || functionCode == 4;
}
// Most items one read of this FunctionCode may ask for: what both the buffers and the protocol
// allow (125 registers, 256 coils or inputs); 0 for a code the driver cannot read.
constexpr uint32_t read_limit(uint32_t functionCode) {
    if (reads_registers(functionCode)) return PROTOCOL_MAX_READ_REGISTERS;
    return reads_allowed(functionCode) ? static_cast<uint32_t>(READ_BUFFER_ENTRIES) : 0;
}
static_assert(PROTOCOL_MAX_READ_REGISTERS <= READ_BUFFER_ENTRIES,
              "a register read fits the buffer");

// Whether the Modbus library accepts this slave id on a connection of the given kind.
constexpr bool slave_id_accepted(bool tcp, uint32_t slaveId) {
    return slaveId <= HIGHEST_UNIT_ID || (tcp && slaveId == TCP_IGNORED_UNIT_ID);
}
