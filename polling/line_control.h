// RS-485 direction control of a serial line: an interface's RS485, RTS and RTSDelay attributes,
// applied to its open port. The connection's poll thread, after each connect; reset by setup.
#pragma once

#include "driver/runtime_tables.h"

// Applies the line-control attributes the connection's interface gives to its open port; nothing
// for a TCP connection or an interface without them. A setting the port refuses is logged as one
// ERROR per run naming the attribute and the error, and polling goes on without it.
void apply_line_control(ModbusConnection& connection);
// Forgets which refusals were logged. Connection setup, before the run's poll threads start.
void forget_line_control_reports();
