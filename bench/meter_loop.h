// The energy-meter bench loop: reads fixed blocks from RTU slaves 1 and 2 on one serial line.
// Runs on the caller's thread; uses no driver table and does not start the logger.
#pragma once

#include <functional>

// The loop's body on any device; it stops when keepGoing() returns false (tested once per round).
void meter_reading_loop(const char* device, const std::function<bool()>& keepGoing);
