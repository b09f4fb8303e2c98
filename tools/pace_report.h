// What `check` says of an interface's pace: its pauses, its expected pass time and tag refresh
// period, its demotion, and the findings on those attributes. Main thread; reads the tables.
#pragma once

#include <vector>

#include "check_rules.h"
#include "driver/runtime_tables.h"

namespace host {

// Ends the interface's summary line with its expected pass time, then prints one line of its
// pace: the pauses (given or default), the time its reads take on a serial line, demotion.
void print_pace(const InterfaceRecord& interface);
// Demotion asked for by half (one of DemoteAfter / DemoteFor) or with values that turn it off,
// and RS485 / RTSDelay values the driver cannot set (the schema check covers RTS).
std::vector<Finding> check_pace();

}  // namespace host
