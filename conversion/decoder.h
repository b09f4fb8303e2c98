// Decoding of register and coil blocks into tag values by DataType code.
// Pure functions; the poll threads call them under a tag lock, any number at once.
#pragma once

#include <cstdint>

// The value of the tag whose first register is registers[offset], read by dataType (every code
// 0 to 255 has a reading; codes 0 and 20 to 255 read as unsigned 16-bit). Codes 6 to 17 also
// read registers[offset + 1]; no other code touches it. No bounds are tested: the caller
// guarantees that offset and, for codes 6 to 17, offset + 1 lie inside the part of the block the
// read filled. Code 1 logs "Binary data received %x " at DEBUG; nothing else has an effect.
double extract_raw_32bit(const uint16_t* registers, int offset, uint8_t dataType);

// The value of the coil or input byte coils[offset]: under code 1 1.0 or 0.0 (logged at DEBUG as
// for registers), under every other code the byte itself. The caller guarantees offset lies
// inside the part of the block the read filled.
double extract_raw_bits(const uint8_t* coils, int offset, uint8_t dataType);
