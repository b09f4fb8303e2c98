// What one read of a string may ask for: the protocol's limits, the poll thread's buffers and the
// unit ids libmodbus accepts. Constants only; any thread.
#pragma once

#include <modbus/modbus.h>

namespace host {

constexpr unsigned kMaxReadRegisters = MODBUS_MAX_READ_REGISTERS;  // 125 per request
constexpr unsigned kMaxReadBits = MODBUS_MAX_READ_BITS;            // 2000 per request
constexpr unsigned kReadBuffer = 256;  // entries of the poll thread's register and coil buffers
constexpr unsigned kAddressSpace = 65536;
constexpr unsigned kMaxRtuSlave = 247;  // modbus_set_slave refuses more, on TCP too
constexpr unsigned kTcpAnySlave = 255;  // ... except this one on TCP

// True when modbus_set_slave takes the id on that kind of interface.
constexpr bool slave_id_accepted(unsigned id, bool tcp) {
    return id <= kMaxRtuSlave || (tcp && id == kTcpAnySlave);
}

}  // namespace host
