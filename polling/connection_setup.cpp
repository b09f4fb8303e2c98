// Modbus contexts of a run and the link operations: first connect, TCP probe, reconnect.
// Setup and release: startup thread, no poll thread alive; the rest: the connection's poll thread.
#include "polling/connection_setup.h"

#include <sys/socket.h>

#include <cerrno>

#include "driver/run_control.h"
#include "logging/logger.h"

namespace {

constexpr int32_t kReconnectThreshold = 4;  // a reconnect once the count exceeds this
constexpr int64_t kReconnectPauseMs = 1000;

// The interface record each connection was created from, by connection index. Written by setup
// and release on the startup thread only, read by the poll threads afterwards.
InterfaceRecord* sourceInterface[MAX_CONNECTIONS] = {};

modbus_t* create_context(const InterfaceRecord& interface) {
    if (interface.type == INTERFACE_TCP) return modbus_new_tcp(interface.IP, interface.Port);
    return modbus_new_rtu(interface.COMPort, interface.BaudRate, interface.ParityBit,
                          interface.DataBit, interface.StopBit);
}

}  // namespace

void initialize_modbus_connections() {
    for (InterfaceRecord*& source : sourceInterface) source = nullptr;
    const int32_t interfaces = g_interfaceCount.load();
    for (int32_t i = 0; i < interfaces && i < MAX_INTERFACES; ++i) {
        InterfaceRecord& interface = g_interfaces[i];
        const bool tcp = interface.type == INTERFACE_TCP;
        modbus_t* context = create_context(interface);
        if (context == nullptr) {
            Logger::log(Logger::ERROR, "Unable to create the libmodbus context\n");
            if (tcp) {
                Logger::log(Logger::ERROR, "Failed to create TCP Modbus ctx for %s\n",
                            interface.IP);
            } else {
                Logger::log(Logger::ERROR, "Failed to create serial Modbus ctx for %s\n",
                            interface.COMPort);
            }
            interface.linkUp.store(0);
            continue;
        }
        if (tcp) {
            Logger::log(Logger::INFO, "TCP Modbus ctx created for %s\n", interface.IP);
        } else {
            Logger::log(Logger::INFO, "Serial Modbus ctx created for %s\n", interface.COMPort);
        }
        interface.linkUp.store(1);
        const int32_t index = g_connectionCount.load();
        if (index >= MAX_CONNECTIONS) {  // cannot happen with 10 interfaces; never overrun
            modbus_free(context);
            continue;
        }
        ModbusConnection& connection = g_connections[index];
        connection.context = context;
        connection.interfaceCopy = interface;
        connection.isTcp = tcp ? 1 : 0;
        connection.failureCount = 0;
        sourceInterface[index] = &interface;
        g_connectionCount.store(index + 1);
    }
}

void release_modbus_connections() {
    const int32_t count = g_connectionCount.load();
    for (int32_t i = 0; i < count && i < MAX_CONNECTIONS; ++i) {
        ModbusConnection& connection = g_connections[i];
        if (connection.context != nullptr) {
            modbus_close(connection.context);
            modbus_free(connection.context);
            connection.context = nullptr;
        }
    }
    for (InterfaceRecord*& source : sourceInterface) source = nullptr;
    g_connectionCount.store(0);
}

InterfaceRecord* connection_source_interface(const ModbusConnection* connection) {
    const std::ptrdiff_t index = connection - g_connections;
    if (index < 0 || index >= MAX_CONNECTIONS) return nullptr;
    return sourceInterface[index];
}

int check_tcp_alive(int socket) {
    if (socket < 0) return 0;
    if (send(socket, "", 0, MSG_NOSIGNAL) == 0) return 1;
    switch (errno) {
        case ENOTCONN:
        case EPIPE:
        case ECONNRESET:
        case ECONNABORTED:
            return 0;
        default:
            return 1;
    }
}

void open_connection(ModbusConnection* connection, InterfaceRecord* interface) {
    if (connection == nullptr || interface == nullptr) return;
    // Negative timeouts act as 0 (which the library refuses, keeping its default).
    const int32_t timeoutMs = interface->SlaveTimeout < 0 ? 0 : interface->SlaveTimeout;
    modbus_set_response_timeout(connection->context, static_cast<uint32_t>(timeoutMs / 1000),
                                static_cast<uint32_t>((timeoutMs % 1000) * 1000));
    if (modbus_connect(connection->context) == 0) return;
    const int error = errno;
    Logger::log(Logger::ERROR, "[%s] Initial connection failed: %s --> %d \n",
                connection->interfaceCopy.Name, modbus_strerror(error), error);
    if (connection->isTcp) {
        supervise_tcp_link(connection, interface);
        return;
    }
    if (error == ENOENT) interface->linkUp.store(0);
}

void supervise_tcp_link(ModbusConnection* connection, InterfaceRecord* interface) {
    if (connection == nullptr || interface == nullptr) return;
    const char* name = connection->interfaceCopy.Name;
    if (check_tcp_alive(modbus_get_socket(connection->context)) == 1) {
        Logger::log(Logger::DEBUG, "[%s] TCP connected\n", name);
        interface->linkUp.store(1);
        return;
    }
    Logger::log(Logger::DEBUG, "[%s] TCP disconnected -> reconnecting...\n", name);
    interface->linkUp.store(0);
    modbus_close(connection->context);
    modbus_connect(connection->context);
}

void reconnect_after_failures(ModbusConnection* connection, FailureCause cause) {
    if (connection == nullptr || connection->failureCount <= kReconnectThreshold) return;
    const char* name = connection->interfaceCopy.Name;
    if (cause == FailureCause::Write) {
        Logger::log(Logger::ERROR,
                    "[%s] 5 consecutive write failures \u2014 attempting reconnect.\n", name);
    } else {
        Logger::log(Logger::DEBUG,
                    "[%s] 5 consecutive read failures \u2014 attempting reconnect.\n", name);
    }
    if (!connection->isTcp) flush_connection(connection);
    modbus_close(connection->context);
    pause_ms_while_running(kReconnectPauseMs);
    if (modbus_connect(connection->context) == -1) {
        const int error = errno;
        Logger::log(Logger::ERROR, "[%s] Reconnect failed: %s\n", name, modbus_strerror(error));
    } else {
        Logger::log(Logger::DEBUG, "[%s] Reconnected successfully.\n", name);
    }
    connection->failureCount = 0;
}

void flush_connection(ModbusConnection* connection) {
    modbus_flush(connection->context);
}
