// Decoding of register and coil blocks into tag values by DataType code.
// Pure functions; the poll threads call them under a tag lock.
#pragma once

#include <cstdint>

double extract_raw_32bit(const uint16_t* registers, int offset, uint8_t dataType);
double extract_raw_bits(const uint8_t* coils, int offset, uint8_t dataType);
