// Encoding of a written value into one or two registers (or a coil word) by DataType code.
// Pure; the write request calls it under the tag lock.
#pragma once

#include <cstdint>

struct ModbusStringRecord;

// 1 or 2 words written into registers[0..1]; -1 for a null string or value; -2 for a code
// without an encoding (0 and 20 to 255).
int set_write_data(const ModbusStringRecord* string, const double* value, uint16_t* registers);
