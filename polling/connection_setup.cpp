// Modbus contexts of a run and the link operations: first connect, TCP probe, reconnect, flush.
// Setup and release: startup thread, no poll thread alive; the rest: the connection's poll thread,
// which opens and closes a line under its line lock.
#include "polling/connection_setup.h"

#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>

#include "driver/run_control.h"
#include "logging/logger.h"
#include "polling/line_control.h"
#include "polling/line_cut.h"
#include "polling/link_stats.h"
#include "polling/low_descriptors.h"
#include "polling/tcp_socket.h"

namespace {

constexpr int32_t kReconnectThreshold = 4;  // a reconnect once the count exceeds this
constexpr int64_t kReconnectPauseMs = 1000;
// libmodbus's own response timeout, which a context keeps when it refuses a SlaveTimeout of 0.
constexpr int32_t kLibraryResponseTimeoutMs = 500;

// The interface record each connection was created from, by connection index. Written by setup
// and release on the startup thread only, read by the poll threads afterwards.
InterfaceRecord* sourceInterface[MAX_CONNECTIONS] = {};
// Whether connection i has said, since its last good connect, that it found no descriptor below
// FD_SETSIZE. Its own poll thread only; cleared by setup.
bool lowDescriptorRefusalLogged[MAX_CONNECTIONS] = {};
// Written by setup, read by any thread (the exit hook).
std::atomic<int32_t> longestAllowanceMs{0};

modbus_t* create_context(const InterfaceRecord& interface) {
    if (interface.type == INTERFACE_TCP) return modbus_new_tcp(interface.IP, interface.Port);
    return modbus_new_rtu(interface.COMPort, interface.BaudRate, interface.ParityBit,
                          interface.DataBit, interface.StopBit);
}

// The context's response timeout, which bounds a TCP connect as it does in libmodbus.
std::chrono::microseconds response_timeout(modbus_t* context) {
    uint32_t seconds = 0;
    uint32_t microseconds = 0;
    modbus_get_response_timeout(context, &seconds, &microseconds);
    return std::chrono::seconds(seconds) + std::chrono::microseconds(microseconds);
}

// Once per connection until it connects again: the refusal would otherwise repeat every string.
void log_low_descriptor_refusal(const ModbusConnection& connection) {
    const std::ptrdiff_t index = &connection - g_connections;
    if (index < 0 || index >= MAX_CONNECTIONS || lowDescriptorRefusalLogged[index]) return;
    lowDescriptorRefusalLogged[index] = true;
    Logger::log(Logger::ERROR,
                "[%s] No descriptor below %d is free for this connection (the Modbus library "
                "cannot wait on a higher one); the connection is refused\n",
                connection.interfaceCopy.Name, FD_SETSIZE);
}

// libmodbus opens and configures the port itself (no wait happens there); its descriptor is then
// moved below FD_SETSIZE before the first read waits on it. Under the line lock, so a cut at stop
// never meets a descriptor being replaced.
int connect_serial(ModbusConnection& connection) {
    std::lock_guard<std::mutex> guard(connection.lineLock);
    modbus_t* context = connection.context;
    if (modbus_connect(context) == -1) return -1;
    const int opened = modbus_get_socket(context);
    const int low = low_descriptor_for(opened);
    if (low == opened) return 0;
    if (low == -1) {
        modbus_close(context);
        errno = EMFILE;
        return -1;
    }
    modbus_set_socket(context, low);
    close(opened);
    return 0;
}

// Connects the context; -1 with errno as libmodbus would set it, EMFILE for a refusal.
int connect_link(ModbusConnection& connection) {
    int rc = -1;
    if (connection.isTcp) {
        const InterfaceRecord& interface = connection.interfaceCopy;
        const int socket = connect_tcp_socket(
            interface.IP, interface.Port, response_timeout(connection.context), ModbusDrvRunning);
        if (socket >= 0) modbus_set_socket(connection.context, socket);
        rc = socket >= 0 ? 0 : -1;
    } else {
        rc = connect_serial(connection);
        if (rc == 0) apply_line_control(connection);  // the settings of the port just opened
    }
    const int error = errno;
    note_connect_result(connection, rc == 0 ? 0 : error);
    const std::ptrdiff_t index = &connection - g_connections;
    if (rc == 0 && index >= 0 && index < MAX_CONNECTIONS) lowDescriptorRefusalLogged[index] = false;
    if (rc == -1 && error == EMFILE) log_low_descriptor_refusal(connection);
    errno = error;
    return rc;
}

// libmodbus's close, with a reserved descriptor given back first: the library would close the
// reserved number itself, and another thread could take it before the reserve had it again. Under
// the line lock, so a cut at stop never aims at a number just closed and taken by someone else.
void close_link(ModbusConnection& connection) {
    std::lock_guard<std::mutex> guard(connection.lineLock);
    const int socket = modbus_get_socket(connection.context);
    if (socket >= 0) {
        const int own = release_low_descriptor(socket);
        if (own != socket) modbus_set_socket(connection.context, own);
    }
    modbus_close(connection.context);
}

}  // namespace

void initialize_modbus_connections() {
    reset_link_stats();
    for (InterfaceRecord*& source : sourceInterface) source = nullptr;
    for (bool& logged : lowDescriptorRefusalLogged) logged = false;
    forget_line_control_reports();
    int32_t longest = 0;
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
        connection.pollThreadActive.store(true);  // until its thread ends or cannot start
        sourceInterface[index] = &interface;
        const auto allowance =
            std::chrono::duration_cast<std::chrono::milliseconds>(stop_allowance(connection));
        if (allowance.count() > longest) longest = static_cast<int32_t>(allowance.count());
        g_connectionCount.store(index + 1);
    }
    longestAllowanceMs.store(longest);
}

int32_t response_timeout_ms(const InterfaceRecord& interface) {
    return interface.SlaveTimeout > 0 ? interface.SlaveTimeout : kLibraryResponseTimeoutMs;
}

int32_t longest_stop_allowance_ms() {
    return longestAllowanceMs.load();
}

void release_modbus_connections() {
    const int32_t count = g_connectionCount.load();
    for (int32_t i = 0; i < count && i < MAX_CONNECTIONS; ++i) {
        ModbusConnection& connection = g_connections[i];
        if (connection.context != nullptr) {
            close_link(connection);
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

bool is_dead_socket_error(int error) {
    switch (error) {
        case ENOTCONN:
        case EPIPE:
        case ECONNRESET:
        case ECONNABORTED:
            return true;
        default:
            return false;
    }
}

int check_tcp_alive(int socket) {
    if (socket < 0) return 0;
    if (send(socket, "", 0, MSG_NOSIGNAL) != 0) return is_dead_socket_error(errno) ? 0 : 1;
    // A zero-byte send still succeeds after the peer's orderly close; only a read sees the end of
    // the stream. Bytes waiting in front of it (a late reply) still mean alive.
    char next = 0;
    const ssize_t peeked = recv(socket, &next, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked == 0) return 0;
    if (peeked < 0 && is_dead_socket_error(errno)) return 0;
    return 1;
}

void open_connection(ModbusConnection* connection, InterfaceRecord* interface) {
    if (connection == nullptr || interface == nullptr) return;
    // Negative timeouts act as 0 (which the library refuses, keeping its default).
    const int32_t timeoutMs = interface->SlaveTimeout < 0 ? 0 : interface->SlaveTimeout;
    modbus_set_response_timeout(connection->context, static_cast<uint32_t>(timeoutMs / 1000),
                                static_cast<uint32_t>((timeoutMs % 1000) * 1000));
    // On TCP the whole reply must come within the response timeout: with a byte timeout, a slave
    // that sends a byte now and then could hold a read for minutes. A serial line keeps it: there
    // the line's speed paces the bytes, and a long reply at a low baud rate may rightly take longer
    // than the response timeout.
    if (connection->isTcp) modbus_set_byte_timeout(connection->context, 0, 0);
    if (!ModbusDrvRunning.load()) return;  // stopped before the first connect: none is made
    if (connect_link(*connection) == 0) return;
    const int error = errno;
    Logger::log(Logger::ERROR, "[%s] Initial connection failed: %s --> %d \n",
                connection->interfaceCopy.Name, modbus_strerror(error), error);
    if (connection->isTcp) {
        supervise_tcp_link(connection, interface);
        return;
    }
    // A port that cannot be opened or configured is no working line, whatever the reason.
    set_link_state(*connection, interface, false, nullptr);
}

void supervise_tcp_link(ModbusConnection* connection, InterfaceRecord* interface) {
    if (connection == nullptr || interface == nullptr) return;
    const char* name = connection->interfaceCopy.Name;
    const int socket = modbus_get_socket(connection->context);
    if (check_tcp_alive(socket) == 1) {
        Logger::log(Logger::DEBUG, "[%s] TCP connected\n", name);
        set_link_state(*connection, interface, true, nullptr);
        return;
    }
    Logger::log(Logger::DEBUG, "[%s] TCP disconnected -> reconnecting...\n", name);
    set_link_state(*connection, interface, false,
                   socket >= 0 ? "the peer closed or reset the connection" : nullptr);
    close_link(*connection);
    if (!ModbusDrvRunning.load()) return;
    count_reconnect(*connection, false);
    connect_link(*connection);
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
    close_link(*connection);
    connection->failureCount = 0;
    // A run that stopped during the pause makes no connect: nothing would use it.
    if (!pause_ms_while_running(kReconnectPauseMs)) return;
    count_reconnect(*connection, true);
    const bool connected = connect_link(*connection) == 0;
    if (!connected) {
        const int error = errno;
        Logger::log(Logger::ERROR, "[%s] Reconnect failed: %s\n", name, modbus_strerror(error));
    } else {
        Logger::log(Logger::DEBUG, "[%s] Reconnected successfully.\n", name);
    }
    // A serial line is up exactly while its port is open; TCP links follow the probe instead.
    InterfaceRecord* interface = connection_source_interface(connection);
    if (!connection->isTcp) set_link_state(*connection, interface, connected, nullptr);
}

void flush_connection(ModbusConnection* connection) {
    if (connection == nullptr) return;
    // libmodbus's own TCP flush reads for as long as bytes keep coming.
    if (connection->isTcp) {
        discard_pending_bytes(modbus_get_socket(connection->context));
        return;
    }
    modbus_flush(connection->context);
}
