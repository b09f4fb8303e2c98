// Placeholder until the decoders land.
#include "conversion/decoder.h"

double extract_raw_32bit(const uint16_t* registers, int offset, uint8_t) { return registers[offset]; }
double extract_raw_bits(const uint8_t* coils, int offset, uint8_t) { return coils[offset]; }
