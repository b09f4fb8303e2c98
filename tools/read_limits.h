// What one read of a string may ask for, under the names the tool's checks use: the driver's own
// limits (driver/driver_rules.h) and the Modbus address space. Constants only; any thread.
#pragma once

#include "driver/driver_rules.h"

namespace host {

constexpr unsigned kMaxReadRegisters = PROTOCOL_MAX_READ_REGISTERS;  // 125 per request
constexpr unsigned kMaxReadBits = PROTOCOL_MAX_READ_BITS;            // 2000 per request
constexpr unsigned kReadBuffer = READ_BUFFER_ENTRIES;  // entries of the poll thread's buffers
constexpr unsigned kAddressSpace = HIGHEST_MODBUS_ADDRESS + 1;

}  // namespace host
