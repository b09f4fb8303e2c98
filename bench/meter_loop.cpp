// Placeholder until the bench loop lands.
#include "bench/meter_loop.h"

void meter_reading_loop(const char*, const std::function<bool()>&) {}
