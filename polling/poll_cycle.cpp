// The poll thread: walks the string table while the run lasts, draining queued writes and reading.
// One thread per connection; at most one record lock at a time, none during traffic or logging.
#include "polling/poll_cycle.h"

#include <bitset>
#include <cerrno>
#include <cstring>

#include "driver/run_control.h"
#include "logging/logger.h"
#include "polling/connection_setup.h"
#include "polling/function_codes.h"
#include "polling/tag_updates.h"

namespace {

constexpr const char* kRefusedRead = "refused by the driver: no read for this function code";
constexpr const char* kRefusedWrite = "refused by the driver: no write for this function code";

// Everything a poll thread keeps between strings: its buffers and what it has already reported
// this run (a thread lives for exactly one run). On the thread's stack; nothing is allocated.
struct PollThread {
    ModbusConnection* connection;
    const char* name;  // the Name of the connection's interface copy
    uint16_t registers[READ_BUFFER_ENTRIES];
    uint8_t coils[READ_BUFFER_ENTRIES];
    std::bitset<MAX_MODBUS_STRINGS> oversizeReported;
    std::bitset<MAX_TAGS> outsideReported;
};

void count_failure(PollThread& thread) {
    ++thread.connection->failureCount;
}

// Sends every queued slot in slot order, including slots queued while the drain runs, then empties
// the queue. The string lock covers only the count and a slot's address and size.
void drain_pending_writes(PollThread& thread, ModbusStringRecord& string) {
    ModbusConnection& connection = *thread.connection;
    std::unique_lock<std::mutex> lock(string.lock);
    for (int k = 0; k < string.pendingCount && k < MAX_PENDING_WRITES; ++k) {
        const uint16_t address = string.pendingAddress[k];
        const uint8_t count = string.pendingRegCount[k];
        lock.unlock();
        const int rc =
            modbus_write_data(connection.context, string, string.pendingData[k], address, count);
        const int error = errno;
        if (rc == -1) {
            const bool refused = !writes_allowed(string.FunctionCode);
            if (!refused) count_failure(thread);
            Logger::log(Logger::INFO,
                        "[%s] Write failed for slave %d at addr %d: %s | connection fail count: "
                        "%d\n",
                        thread.name, string.SlaveID, address,
                        refused ? kRefusedWrite : modbus_strerror(error), connection.failureCount);
            if (!refused) reconnect_after_failures(&connection, FailureCause::Write);
        } else {
            connection.failureCount = 0;
            Logger::log(Logger::DEBUG, "[%s] Write successful to slave %d at addr %d\n",
                        thread.name, string.SlaveID, address);
        }
        lock.lock();
    }
    string.pendingCount = 0;
    string.writePending.store(0);
}

// One read of the string's block, and its effect on the tags.
void read_string(PollThread& thread, const ModbusStringRecord& string,
                 const InterfaceRecord& interface, int32_t stringIndex) {
    ModbusConnection& connection = *thread.connection;
    if (reads_allowed(string.FunctionCode) && string.No > read_limit(string.FunctionCode)) {
        if (!thread.oversizeReported.test(stringIndex)) {
            thread.oversizeReported.set(stringIndex);
            Logger::log(Logger::ERROR,
                        "[%s] String %s asks for %u items, more than one read can take (%u); it "
                        "is not read\n",
                        thread.name, string.Name, string.No, read_limit(string.FunctionCode));
        }
        mark_string_failed(string);
        return;
    }
    flush_connection(&connection);
    const int n = modbus_read_data(connection.context, string, thread.registers, thread.coils);
    const int error = errno;  // before the flush below replaces it
    if (n == -1) {
        flush_connection(&connection);
        const bool refused = !reads_allowed(string.FunctionCode);
        if (!refused) count_failure(thread);
        Logger::log(Logger::DEBUG,
                    "[%s] Read failed for slave %d: %s | connection fail count : %d \n",
                    thread.name, string.SlaveID, refused ? kRefusedRead : modbus_strerror(error),
                    connection.failureCount);
        mark_string_failed(string);
        if (!refused) reconnect_after_failures(&connection, FailureCause::Read);
        return;
    }
    connection.failureCount = 0;
    Logger::log(Logger::DEBUG, "[%s] Slave %d - Read data from [%d - %d]\n", thread.name,
                string.SlaveID, string.StartAddr, static_cast<int>(string.StartAddr) + n - 1);
    // The library returns No items; never trust more than the buffers hold.
    const int items = n < READ_BUFFER_ENTRIES ? n : READ_BUFFER_ENTRIES;
    update_tags_from_block(string, thread.registers, thread.coils, items, thread.outsideReported);
    const int64_t pollDelayMs = interface.PollDelay < 0 ? 0 : interface.PollDelay;
    pause_ms_while_running(pollDelayMs);
}

// Serves one string of this connection. A pause cut short by stop() does not cut the string
// short: a string once begun is drained and read.
void serve_string(PollThread& thread, ModbusStringRecord& string, int32_t stringIndex) {
    ModbusConnection& connection = *thread.connection;
    InterfaceRecord* interface = find_interface_by_name(thread.name);
    if (interface == nullptr) return;
    if (connection.isTcp) supervise_tcp_link(&connection, interface);
    if (modbus_set_slave(connection.context, static_cast<int>(string.SlaveID)) == -1) {
        Logger::log(Logger::INFO, "[%s] Invalid slave ID: %d\n", thread.name, string.SlaveID);
        mark_string_failed(string);
        return;
    }
    pause_ms_while_running(kSlavePauseMs);
    if (string.writePending.load() != 0) drain_pending_writes(thread, string);
    read_string(thread, string, *interface, stringIndex);
}

void run_pass(PollThread& thread, bool servesStrings) {
    for (int32_t i = 0; i < g_strCount.load() && i < MAX_MODBUS_STRINGS; ++i) {
        ModbusStringRecord& string = g_modbusStrs[i];
        if (string.Enable == 0) continue;
        if (std::strcmp(string.Name, SYSCONFIG_STRING_NAME) == 0) {
            refresh_sysconfig(string);
            continue;
        }
        if (!servesStrings || std::strcmp(string.InterfaceName, thread.name) != 0) continue;
        serve_string(thread, string, i);
    }
}

// Whether this connection serves the strings of its Name: of interfaces sharing a Name, only the
// one find_interface_by_name returns does, so each string has one reader and one drainer.
bool serves_its_strings(const PollThread& thread, const InterfaceRecord* interface) {
    const InterfaceRecord* source = connection_source_interface(thread.connection);
    if (source == nullptr || source == interface) return true;
    Logger::log(Logger::WARN,
                "[%s] Another interface has the same Name and serves its strings; this connection "
                "of %s serves none\n",
                thread.name, source->type == INTERFACE_TCP ? source->IP : source->COMPort);
    return false;
}

void poll_thread_body(ModbusConnection* connection) {
    PollThread thread{};
    thread.connection = connection;
    thread.name = connection->interfaceCopy.Name;
    Logger::log(Logger::INFO, "Thread started for interface: %s\n", thread.name);
    InterfaceRecord* interface = find_interface_by_name(thread.name);
    open_connection(connection, interface);
    Logger::log(Logger::DEBUG, "Modbus Driver running %d \r\n", ModbusDrvRunning.load() ? 1 : 0);
    const bool servesStrings = serves_its_strings(thread, interface);
    while (ModbusDrvRunning.load()) {
        run_pass(thread, servesStrings);
        pause_ms_while_running(kPassPauseMs);
    }
}

// Whether some connection of this run serves strings naming this interface.
bool has_connection(const InterfaceRecord* interface) {
    const int32_t count = g_connectionCount.load();
    for (int32_t c = 0; c < count && c < MAX_CONNECTIONS; ++c) {
        if (connection_source_interface(&g_connections[c]) == interface) return true;
    }
    return false;
}

}  // namespace

void modbus_thread_func(ModbusConnection* connection) {
    if (connection == nullptr || connection->context == nullptr) return;
    try {
        poll_thread_body(connection);
    } catch (...) {
        // Nothing here throws; should it ever, the thread ends instead of the process.
        Logger::log(Logger::ERROR, "[%s] Poll thread ended by an exception\n",
                    connection->interfaceCopy.Name);
    }
}

void mark_unserved_strings() {
    const int32_t strings = g_strCount.load();
    for (int32_t i = 0; i < strings && i < MAX_MODBUS_STRINGS; ++i) {
        const ModbusStringRecord& string = g_modbusStrs[i];
        if (string.Enable == 0 || std::strcmp(string.Name, SYSCONFIG_STRING_NAME) == 0) continue;
        const InterfaceRecord* interface = find_interface_by_name(string.InterfaceName);
        if (interface != nullptr && has_connection(interface)) continue;
        Logger::log(Logger::WARN,
                    "String %s is served by no connection (interface %s); its tags "
                    "read as failed\n",
                    string.Name, string.InterfaceName);
        mark_string_failed(string);
    }
}
