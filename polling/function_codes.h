// Function-code dispatch: one string's block read, or one pending-write slot sent, as one request.
// Called on the poll thread that owns the context; takes no lock.
#pragma once

#include <cstdint>

#include "driver/driver_rules.h"  // which codes read and write, read_limit, READ_BUFFER_ENTRIES
#include "driver/runtime_tables.h"

// The function a write slot of `count` items goes out with on a string of this FunctionCode: 5 or
// 15 on coils, 6 or 16 on registers (the multiple form from 2 items); 0 when the string takes no
// write.
int write_function(uint32_t functionCode, uint8_t count);
// Coil i of a coil slot: one coil per byte of the slot's words, low byte of each word first.
uint8_t slot_coil(const uint16_t* data, int i);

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
