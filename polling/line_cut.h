// The end of a run's poll threads within a bound: each has an allowance once the run flag fell,
// and a serial line whose thread outlasts it is cut. The startup thread only.
#pragma once

#include <chrono>

#include "driver/runtime_tables.h"

// How long after the run flag fell the connection's poll thread may rightly still be at work: the
// transaction in flight (its response timeout and, on a serial line, the longest frame at the
// line's speed), then the last writes' budget.
std::chrono::microseconds stop_allowance(const ModbusConnection& connection);

// Waits for the poll thread of each connection of the run until its allowance is over, counted
// from the call (made once the run flag fell). A serial line whose thread is still at work then is
// cut: a slave that sends its reply a byte now and then, each within libmodbus's byte timeout,
// could otherwise hold the thread, and so stop(), for minutes. TCP needs no cut (its replies are
// bounded as a whole). Call before joining the poll threads.
void cut_lines_outlasting_stop();
