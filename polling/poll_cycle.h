// The poll thread body: serves the strings of one connection until the run flag falls.
// One thread per connection; it holds at most one record lock at a time and none during traffic.
#pragma once

#include <cstdint>

#include "driver/runtime_tables.h"

// The poll thread's fixed pauses: after each slave selection and after each pass over the strings.
constexpr int64_t kSlavePauseMs = 100;
constexpr int64_t kPassPauseMs = 500;

void modbus_thread_func(ModbusConnection* connection);
// Marks as failed reads the tags of strings that no poll thread of this run will serve; called
// once by the startup sequence right after connection setup.
void mark_unserved_strings();
