// The energy-meter bench loop: reads fixed blocks from RTU slaves 1 and 2 on one serial line.
// Runs on the caller's thread; uses no driver table and does not start the logger.
#pragma once

#include <functional>

// The loop's body on any device; it stops when keepGoing() returns false, tested once per round
// after both slaves. Returns at once when the context cannot be created, slave selection fails or
// the device cannot be opened; the context is freed on every way out. An exception thrown by
// keepGoing ends the loop and goes no further.
void meter_reading_loop(const char* device, const std::function<bool()>& keepGoing) noexcept;
