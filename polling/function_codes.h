// Function-code dispatch: one string's block read, or one pending-write slot sent, as one request.
// Called on the poll thread that owns the context; takes no lock.
#pragma once

#include <cstdint>

#include "driver/runtime_tables.h"

// Entries of each of a poll thread's read buffers.
constexpr int READ_BUFFER_ENTRIES = 256;

// Whether the driver itself refuses to read / write a string of this FunctionCode.
bool reads_allowed(uint32_t functionCode);
bool writes_allowed(uint32_t functionCode);
// Most items one read of this FunctionCode may ask for: what both the buffers and the protocol
// allow (125 registers, 256 coils or inputs); 0 for a code the driver cannot read.
uint32_t read_limit(uint32_t functionCode);

// Reads the string's whole block into registers (codes 3, 4) or coils (codes 1, 2), each with room
// for READ_BUFFER_ENTRIES. The number of items read, or -1: errno from the library, or a refusal
// (unknown code; more items than read_limit) with nothing sent.
int modbus_read_data(modbus_t* ctx, const ModbusStringRecord& string, uint16_t* registers,
                     uint8_t* coils);
// Sends one slot: function 5 or 15 on a coil string, 6 or 16 on a register string; the multiple
// form when count is 2 or more. The library's result, or -1 with nothing sent when the string's
// FunctionCode allows no write.
int modbus_write_data(modbus_t* ctx, const ModbusStringRecord& string, const uint16_t* data,
                      uint16_t address, uint8_t count);
