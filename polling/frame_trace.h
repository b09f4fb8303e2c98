// The frame trace of an interface with Trace="1": the driver builds its requests (sent on TCP as
// they are, on RTU through libmodbus's raw request) and takes the replies with libmodbus's
// confirmation call, so it holds the bytes of both directions and logs them.
// Poll threads only, on their own context; nothing is allocated, no lock is taken.
#pragma once

#include <cstdint>

#include "driver/runtime_tables.h"

// Whether the interface asks for its frames to be shown.
bool trace_enabled(const InterfaceRecord* interface);

// The same transactions, refusals and results as modbus_read_data and modbus_write_data, with one
// INFO line per frame: "[<interface>] Trace TX: <hex>" for the request as it goes on the wire,
// "[<interface>] Trace RX: <hex>" for the reply as it came, or "Trace RX none: <error>" when no
// whole reply came. On TCP each request carries a transaction id of its own, and a reply with
// another one is refused (EMBBADDATA), as libmodbus refuses it.
int traced_read_data(modbus_t* ctx, const char* name, const ModbusStringRecord& string,
                     uint16_t* registers, uint8_t* coils);
int traced_write_data(modbus_t* ctx, const char* name, const ModbusStringRecord& string,
                      const uint16_t* data, uint16_t address, uint8_t count);
