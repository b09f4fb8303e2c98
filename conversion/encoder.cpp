// Placeholder until the encoder lands.
#include "conversion/encoder.h"

int set_write_data(const ModbusStringRecord*, const double*, uint16_t*) { return -2; }
