// The run's counters per interface and per string, and the state lines logged once per change.
// Each entry is written by the poll thread that owns its interface or string (relaxed atomics),
// read by any thread; reset by the startup thread before the run's poll threads start.
#pragma once

#include <chrono>
#include <cstdint>

#include "driver/runtime_tables.h"
#include "driver/stat_counters.h"  // StatCounter and the names a Stat attribute takes

// Zeroes every counter and forgets every reported state: all links and strings count as
// answering. Startup thread, before the run's poll threads exist.
void reset_link_stats();

enum class TransactionKind : uint8_t { Read, Write };

// One transaction of a poll thread, from just before its request to its outcome.
struct Transaction {
    const InterfaceRecord* interface;  // the record the thread's connection was made from
    const ModbusStringRecord* string;
    TransactionKind kind;
    bool counted;  // false for a request the driver refuses before anything is sent
    bool sent;     // the link had a descriptor when it began
    std::chrono::steady_clock::time_point started;
};

// Starts timing a transaction of the string on the connection's link.
Transaction begin_transaction(const ModbusConnection& connection, const InterfaceRecord* interface,
                              const ModbusStringRecord& string, TransactionKind kind);
// Counts its outcome (rc -1 with errno error is a failure), and logs once when the string's reads
// start failing and once when they succeed again.
void end_transaction(const Transaction& transaction, int rc, int error);

// A reconnect of the connection's link; one its failures caused also counts on the string of its
// latest transaction. The connection's poll thread.
void count_reconnect(const ModbusConnection& connection, bool causedByFailures);
// Accepted writes of the string that were not sent before the run stopped.
void count_writes_dropped(const InterfaceRecord* interface, const ModbusStringRecord& string,
                          int count);

// The connection's latest connect result (0, or the errno of a failed one): the cause a link that
// goes down without an open socket reports.
void note_connect_result(const ModbusConnection& connection, int error);
// Sets the interface's link flag, logging one WARN when it goes down and one INFO when it comes
// back. cause is null to report the latest failed connect. The connection's poll thread.
void set_link_state(const ModbusConnection& connection, InterfaceRecord* interface, bool up,
                    const char* cause);

// The counter's current value for an interface (index in g_interfaces) or a string (index in
// g_modbusStrs); 0 outside the tables. Any thread.
double interface_stat(int32_t interfaceIndex, StatCounter counter);
double string_stat(int32_t stringIndex, StatCounter counter);
