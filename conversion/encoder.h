// Encoding of a written value into one or two registers (or a coil word) by DataType code.
// Pure; the write request calls it under the tag lock, before it takes the string lock.
#pragma once

#include <cstdint>

struct ModbusStringRecord;

// Encodes *value by string->DataType into registers[0] and, for codes 6 to 17, registers[1]; a
// word it does not write keeps what the caller put there. Returns the number of words written
// (1 or 2); -1 when string or value is null (nothing logged or written); -2 for a code without an
// encoding, 0 and 20 to 255 (nothing written). Every call with both pointers logs the value and
// the code at DEBUG. Only string->DataType is read, so no lock is needed.
int set_write_data(const ModbusStringRecord* string, const double* value, uint16_t* registers);
