// Which connection of the run serves the strings of an interface Name, and which slave ids a
// connection can address. Any thread; reads the connection table that setup publishes by its count.
#pragma once

#include <cstdint>

#include "driver/runtime_tables.h"

// Of the interfaces sharing a Name, the first one that got a connection serves the strings: this
// is its connection, or null when no connection of this run has that Name.
ModbusConnection* serving_connection(const char* interfaceName);
// The interface record whose link state and timing count for a Name: the one the serving
// connection was made from, else the first record of that Name (whose link then stays down), else
// null.
InterfaceRecord* serving_interface(const char* interfaceName);
// Whether the Modbus library accepts this slave id on a connection of the given kind: 0 to 247
// everywhere, and 255 on TCP (the id a gateway ignores).
bool slave_id_accepted(bool tcp, uint32_t slaveId);
