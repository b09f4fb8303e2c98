// The poll thread body: serves the strings of one connection until the run flag falls.
// One thread per connection; it holds at most one record lock at a time and none during traffic.
#pragma once

#include <chrono>
#include <cstdint>

#include "driver/runtime_tables.h"
#include "polling/pacing.h"  // the pauses: per interface, kSlavePauseMs / kPassPauseMs by default

// Once the run stops, the writes still queued go out back to back for at most this long, their
// replies included.
constexpr std::chrono::milliseconds kLastWritesBudget{500};

// The poll thread of one connection; lowers the connection's pollThreadActive as its last step.
void modbus_thread_func(ModbusConnection* connection);
// Marks as failed reads the tags of strings that no poll thread of this run will serve; called
// once by the startup sequence right after connection setup.
void mark_unserved_strings();
// For a connection whose poll thread could not be started: says so at ERROR, lowers its
// pollThreadActive (writes to its strings are then refused), shows its link down and marks the
// tags of the strings it serves as failed reads. Startup thread.
void mark_connection_unserved(ModbusConnection& connection);
