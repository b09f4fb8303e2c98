// Modbus contexts of a run and the link operations: first connect, TCP probe, reconnect.
// Setup and release run on the startup thread; the link operations on the connection's own thread.
#pragma once

#include "driver/runtime_tables.h"

enum class FailureCause { Write, Read };

// Creates one context per interface and fills g_connections; no connect is made here.
void initialize_modbus_connections();
// Closes and frees every context of the run; called after all poll threads have been joined.
void release_modbus_connections();
// The response timeout a context of the interface gets: SlaveTimeout, or libmodbus's own 500 ms
// when SlaveTimeout is not above 0. Any thread.
int32_t response_timeout_ms(const InterfaceRecord& interface);
// The longest stop allowance (polling/line_cut.h) among the connections setup made last (0 before
// the first setup), in milliseconds: what a stop may have to wait for its poll threads. Any thread.
int32_t longest_stop_allowance_ms();
// 1 when the socket looks alive, 0 when it is negative, a zero-byte send finds it dead, or a
// non-blocking peek reads the end of the stream (the peer closed). Pending bytes count as alive.
int check_tcp_alive(int socket);
// The first connect of the poll thread, bounded by the response timeout; TCP replies must also
// arrive whole within it. Makes no connect once the run flag has fallen. Every connect of a
// connection uses a descriptor below FD_SETSIZE, or is refused with an ERROR line.
void open_connection(ModbusConnection* connection, InterfaceRecord* interface);
// Probes the TCP socket; a dead one is closed and, while the run lasts, connected again at once.
void supervise_tcp_link(ModbusConnection* connection, InterfaceRecord* interface);
// After five failures: close, one second's pause, connect (none once the run flag has fallen).
// A serial interface's link flag follows the outcome.
void reconnect_after_failures(ModbusConnection* connection, FailureCause cause);
// Discards what the line or socket still holds before a transaction starts or after one failed:
// a serial line through libmodbus (tcflush), a socket by at most kMaxDiscardBytes read without
// waiting, so a flooding peer cannot hold the thread.
void flush_connection(ModbusConnection* connection);
// The interface record connection setup created this connection from, or null for a record that
// setup did not fill in this run (see polling/serving.h for which connection serves a Name).
InterfaceRecord* connection_source_interface(const ModbusConnection* connection);
