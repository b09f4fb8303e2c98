// Modbus contexts of a run and the link operations: first connect, TCP probe, reconnect.
// Setup and release run on the startup thread; the link operations on the connection's own thread.
#pragma once

#include "driver/runtime_tables.h"

enum class FailureCause { Write, Read };

// Creates one context per interface and fills g_connections; no connect is made here.
void initialize_modbus_connections();
// Closes and frees every context of the run; called after all poll threads have been joined.
void release_modbus_connections();
// 1 when the socket looks alive to a zero-byte send, 0 when it is dead or negative.
int check_tcp_alive(int socket);
void open_connection(ModbusConnection* connection, InterfaceRecord* interface);
void supervise_tcp_link(ModbusConnection* connection, InterfaceRecord* interface);
void reconnect_after_failures(ModbusConnection* connection, FailureCause cause);
// Discards whatever the line or socket still holds before a transaction starts or after one failed.
void flush_connection(ModbusConnection* connection);
// The interface record connection setup created this connection from, or null for a record that
// setup did not fill in this run (see polling/serving.h for which connection serves a Name).
InterfaceRecord* connection_source_interface(const ModbusConnection* connection);
