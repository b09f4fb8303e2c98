// Which connection of the run serves the strings of an interface Name, and which interface record
// stands for it. Any thread; reads the connection table that setup publishes by its count.
#pragma once

#include <cstdint>

#include "driver/driver_rules.h"  // slave_id_accepted(): the ids a connection can address
#include "driver/runtime_tables.h"

// Of the interfaces sharing a Name, the first one that got a connection serves the strings: this
// is its connection, or null when no connection of this run has that Name.
ModbusConnection* serving_connection(const char* interfaceName);
// The interface record whose link state and timing count for a Name: the one the serving
// connection was made from, else the first record of that Name (whose link then stays down), else
// null.
InterfaceRecord* serving_interface(const char* interfaceName);
