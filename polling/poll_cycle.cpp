// The poll thread: drains queued writes and reads each string while the run lasts, then sends or
// reports what is left. One per connection; one record lock at a time (tag updates log under it).
// The marks for strings without a poll thread run on the startup thread, before or instead of it.
#include "polling/poll_cycle.h"

#include <bitset>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "driver/run_control.h"
#include "logging/logger.h"
#include "polling/connection_setup.h"
#include "polling/demotion.h"
#include "polling/frame_trace.h"
#include "polling/function_codes.h"
#include "polling/link_stats.h"
#include "polling/pacing.h"
#include "polling/serving.h"
#include "polling/tag_updates.h"

namespace {

constexpr const char* kRefusedRead = "refused by the driver: no read for this function code";
constexpr const char* kRefusedWrite = "refused by the driver: no write for this function code";

// Everything a poll thread keeps between strings: its buffers and what it has already reported
// this run (a thread lives for exactly one run). On the thread's stack; nothing is allocated.
struct PollThread {
    PollThread(ModbusConnection* own, InterfaceRecord* source)
        : connection(own),
          name(own->interfaceCopy.Name),
          interface(source),
          silence(*source),
          demotion(*source) {}
    ModbusConnection* connection;
    const char* name;            // the Name of the connection's interface copy
    InterfaceRecord* interface;  // the record the connection was made from
    bool lastFailed = false;     // the latest transaction on the wire failed
    bool stopSeen = false;       // the run flag was found down; lastWritesUntil is set
    std::chrono::steady_clock::time_point lastWritesUntil{};
    LineSilence silence;      // the gap an RTU line needs before each request
    StringDemotion demotion;  // strings skipped while their slave stays silent, if asked for
    uint16_t registers[READ_BUFFER_ENTRIES];
    uint8_t coils[READ_BUFFER_ENTRIES];
    std::bitset<MAX_MODBUS_STRINGS> oversizeReported;
    std::bitset<MAX_TAGS> outsideReported;
};

void count_failure(PollThread& thread) {
    ++thread.connection->failureCount;
}

// Cuts the context's response timeout to what is left of the budget, so a slave that answers
// slowly, but in time, cannot make a last write outlast it.
void limit_response_timeout(modbus_t* ctx, std::chrono::steady_clock::duration left) {
    uint32_t seconds = 0;
    uint32_t micros = 0;
    if (modbus_get_response_timeout(ctx, &seconds, &micros) == -1) return;
    const auto leftUs = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
    const int64_t currentUs = static_cast<int64_t>(seconds) * 1000000 + micros;
    if (leftUs <= 0 || leftUs >= currentUs) return;
    modbus_set_response_timeout(ctx, static_cast<uint32_t>(leftUs / 1000000),
                                static_cast<uint32_t>(leftUs % 1000000));
}

// While the run lasts every queued write is sent. Once it stops, a write goes out only while the
// transactions before it succeeded and the short budget lasts, and its reply must come within
// the budget too, so stop() never waits for a dead or slow slave or a long queue.
bool may_send_write(PollThread& thread) {
    if (ModbusDrvRunning.load()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (!thread.stopSeen) {
        thread.stopSeen = true;
        thread.lastWritesUntil = now + kLastWritesBudget;
    }
    if (thread.lastFailed || now >= thread.lastWritesUntil) return false;
    limit_response_timeout(thread.connection->context, thread.lastWritesUntil - now);
    return true;
}

// Sends one queued slot; false when the transaction failed.
bool send_write(PollThread& thread, ModbusStringRecord& string, const uint16_t* data,
                uint16_t address, uint8_t count) {
    ModbusConnection& connection = *thread.connection;
    thread.silence.before_request();
    flush_connection(&connection);  // a late reply must not pass for this write's answer
    const Transaction transaction =
        begin_transaction(connection, thread.interface, string, TransactionKind::Write);
    const int rc =
        trace_enabled(thread.interface)
            ? traced_write_data(connection.context, thread.name, string, data, address, count)
            : modbus_write_data(connection.context, string, data, address, count);
    const int error = errno;
    thread.silence.after_transaction();
    end_transaction(transaction, rc, error);
    if (rc != -1) {
        thread.lastFailed = false;
        connection.failureCount = 0;
        Logger::log(Logger::DEBUG, "[%s] Write successful to slave %d at addr %d\n", thread.name,
                    string.SlaveID, address);
        return true;
    }
    const bool refused = !writes_allowed(string.FunctionCode);
    if (!refused) {
        thread.lastFailed = true;
        count_failure(thread);
    }
    Logger::log(Logger::INFO,
                "[%s] Write failed for slave %d at addr %d: %s | connection fail count: %d\n",
                thread.name, string.SlaveID, address,
                refused ? kRefusedWrite : modbus_strerror(error), connection.failureCount);
    if (!refused && ModbusDrvRunning.load()) {
        reconnect_after_failures(&connection, FailureCause::Write);
    }
    return false;
}

// Sends the queued slots in slot order, including slots queued while the drain runs, then empties
// the queue; slots that may no longer be sent once the run stopped (or that cannot be sent at all)
// are reported, never dropped silently. The string lock covers only the count and a slot's address
// and size.
void drain_pending_writes(PollThread& thread, ModbusStringRecord& string, bool sendable = true) {
    std::unique_lock<std::mutex> lock(string.lock);
    int k = 0;
    for (; k < string.pendingCount && k < MAX_PENDING_WRITES; ++k) {
        if (!sendable || !may_send_write(thread)) break;
        const uint16_t address = string.pendingAddress[k];
        const uint8_t count = string.pendingRegCount[k];
        lock.unlock();
        send_write(thread, string, string.pendingData[k], address, count);
        lock.lock();
    }
    const int unsent = string.pendingCount - k;
    string.pendingCount = 0;
    string.writePending.store(0);
    lock.unlock();
    if (unsent > 0) {
        count_writes_dropped(thread.interface, string, unsent);
        Logger::log(Logger::WARN,
                    "[%s] String %s (slave %u): %d accepted writes were not sent before the run "
                    "stopped\n",
                    thread.name, string.Name, string.SlaveID, unsent);
    }
}

// One read of the string's block, and its effect on the tags.
void read_string(PollThread& thread, const ModbusStringRecord& string, int32_t stringIndex) {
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
    thread.silence.before_request();
    flush_connection(&connection);
    const Transaction transaction =
        begin_transaction(connection, thread.interface, string, TransactionKind::Read);
    const int n =
        trace_enabled(thread.interface)
            ? traced_read_data(connection.context, thread.name, string, thread.registers,
                               thread.coils)
            : modbus_read_data(connection.context, string, thread.registers, thread.coils);
    const int error = errno;  // before the flush below replaces it
    thread.silence.after_transaction();
    end_transaction(transaction, n, error);
    if (n == -1) {
        flush_connection(&connection);
        const bool refused = !reads_allowed(string.FunctionCode);
        if (!refused) {
            thread.lastFailed = true;
            if (thread.demotion.counts_toward_reconnect(stringIndex)) count_failure(thread);
        }
        Logger::log(Logger::DEBUG,
                    "[%s] Read failed for slave %d: %s | connection fail count : %d \n",
                    thread.name, string.SlaveID, refused ? kRefusedRead : modbus_strerror(error),
                    connection.failureCount);
        if (!refused) thread.demotion.read_failed(thread.name, string, stringIndex);
        mark_string_failed(string);
        if (!refused && ModbusDrvRunning.load()) {
            reconnect_after_failures(&connection, FailureCause::Read);
        }
        return;
    }
    thread.lastFailed = false;
    connection.failureCount = 0;
    thread.demotion.read_succeeded(thread.name, string, stringIndex);
    Logger::log(Logger::DEBUG, "[%s] Slave %d - Read data from [%d - %d]\n", thread.name,
                string.SlaveID, string.StartAddr, static_cast<int>(string.StartAddr) + n - 1);
    // The library returns No items; never trust more than the buffers hold.
    const int items = n < READ_BUFFER_ENTRIES ? n : READ_BUFFER_ENTRIES;
    update_tags_from_block(string, thread.registers, thread.coils, items, thread.outsideReported);
    const int64_t pollDelayMs = thread.interface->PollDelay < 0 ? 0 : thread.interface->PollDelay;
    pause_ms_while_running(pollDelayMs);
}

// Serves one string of this connection. Once the run stops nothing new starts here: the string's
// queued writes are left to finish_after_stop() and no read is begun. A demoted string is left
// alone until its time is up; then its retry reads first, and its writes follow a good read.
void serve_string(PollThread& thread, ModbusStringRecord& string, int32_t stringIndex) {
    ModbusConnection& connection = *thread.connection;
    if (thread.demotion.skips(stringIndex)) return;
    if (connection.isTcp) supervise_tcp_link(&connection, thread.interface);
    if (!ModbusDrvRunning.load()) return;
    if (modbus_set_slave(connection.context, static_cast<int>(string.SlaveID)) == -1) {
        Logger::log(Logger::INFO, "[%s] Invalid slave ID: %d\n", thread.name, string.SlaveID);
        mark_string_failed(string);
        return;
    }
    if (!pause_ms_while_running(slave_pause_ms(*thread.interface))) return;
    const bool retry = thread.demotion.probing(stringIndex);
    if (!retry && string.writePending.load() != 0) drain_pending_writes(thread, string);
    if (!ModbusDrvRunning.load()) return;
    read_string(thread, string, stringIndex);
    if (retry && !thread.demotion.demoted(stringIndex) && ModbusDrvRunning.load() &&
        string.writePending.load() != 0) {
        drain_pending_writes(thread, string);
    }
}

bool is_own_string(const PollThread& thread, const ModbusStringRecord& string) {
    return is_polled_string(string) && std::strcmp(string.InterfaceName, thread.name) == 0;
}

void run_pass(PollThread& thread, bool servesStrings) {
    for (int32_t i = 0; i < g_strCount.load() && i < MAX_MODBUS_STRINGS; ++i) {
        if (!ModbusDrvRunning.load()) return;
        ModbusStringRecord& string = g_modbusStrs[i];
        if (string.Enable == 0) continue;
        if (std::strcmp(string.Name, SYSCONFIG_STRING_NAME) == 0) {
            refresh_sysconfig(string);
            continue;
        }
        if (!servesStrings || !is_own_string(thread, string)) continue;
        serve_string(thread, string, i);
    }
}

// After the run flag fell: the writes still queued on this thread's strings go out while the
// transactions succeed (see may_send_write); every one left over is reported per string.
void finish_after_stop(PollThread& thread, bool servesStrings) {
    if (!servesStrings) return;
    ModbusConnection& connection = *thread.connection;
    for (int32_t i = 0; i < g_strCount.load() && i < MAX_MODBUS_STRINGS; ++i) {
        ModbusStringRecord& string = g_modbusStrs[i];
        // Every own string, not only those whose writePending is seen set: a host write that took
        // the string lock before the flag fell may not have published its slot yet.
        if (!is_own_string(thread, string)) continue;
        // A demoted slave is taken for dead: its writes are reported, not tried.
        const bool selected =
            modbus_set_slave(connection.context, static_cast<int>(string.SlaveID)) != -1;
        drain_pending_writes(thread, string, selected && !thread.demotion.demoted(i));
    }
}

// "IP:Port" of a TCP connection, the device of a serial one.
const char* endpoint_of(const ModbusConnection& connection, char* text, std::size_t size) {
    const InterfaceRecord& interface = connection.interfaceCopy;
    if (connection.isTcp == 0) return interface.COMPort;
    std::snprintf(text, size, "%s:%d", interface.IP, static_cast<int>(interface.Port));
    return text;
}

// Whether this connection serves the strings of its Name: of interfaces sharing a Name, only the
// first one that has a connection does, so each string has one reader and one drainer.
bool serves_its_strings(const PollThread& thread) {
    const ModbusConnection* serving = serving_connection(thread.name);
    if (serving == nullptr || serving == thread.connection) return true;
    char servingEndpoint[64];
    char ownEndpoint[64];
    Logger::log(Logger::WARN,
                "[%s] Another interface has the same Name and serves its strings (%s); this "
                "connection of %s serves none\n",
                thread.name, endpoint_of(*serving, servingEndpoint, sizeof servingEndpoint),
                endpoint_of(*thread.connection, ownEndpoint, sizeof ownEndpoint));
    return false;
}

void poll_thread_body(ModbusConnection* connection) {
    InterfaceRecord* interface = connection_source_interface(connection);
    Logger::log(Logger::INFO, "Thread started for interface: %s\n", connection->interfaceCopy.Name);
    if (interface == nullptr) return;  // not a connection of this run
    PollThread thread(connection, interface);
    open_connection(connection, thread.interface);
    Logger::log(Logger::DEBUG, "Modbus Driver running %d \r\n", ModbusDrvRunning.load() ? 1 : 0);
    const bool servesStrings = serves_its_strings(thread);
    while (ModbusDrvRunning.load()) {
        run_pass(thread, servesStrings);
        pause_ms_while_running(pass_pause_ms(*thread.interface));
    }
    finish_after_stop(thread, servesStrings);
}

}  // namespace

void modbus_thread_func(ModbusConnection* connection) {
    if (connection == nullptr) return;
    if (connection->context != nullptr) {
        try {
            poll_thread_body(connection);
        } catch (...) {
            // Nothing here throws; should it ever, the thread ends instead of the process.
            Logger::log(Logger::ERROR, "[%s] Poll thread ended by an exception\n",
                        connection->interfaceCopy.Name);
        }
    }
    connection->pollThreadActive.store(false);
}

void mark_connection_unserved(ModbusConnection& connection) {
    connection.pollThreadActive.store(false);
    const char* name = connection.interfaceCopy.Name;
    Logger::log(Logger::ERROR,
                "[%s] Unable to start the poll thread of this interface; its strings are not "
                "polled and writes to them are refused\n",
                name);
    set_link_state(connection, connection_source_interface(&connection), false,
                   "its poll thread could not be started");
    const int32_t strings = g_strCount.load();
    for (int32_t i = 0; i < strings && i < MAX_MODBUS_STRINGS; ++i) {
        const ModbusStringRecord& string = g_modbusStrs[i];
        if (is_polled_string(string) && serving_connection(string.InterfaceName) == &connection) {
            mark_string_failed(string);
        }
    }
}

void mark_unserved_strings() {
    const int32_t strings = g_strCount.load();
    for (int32_t i = 0; i < strings && i < MAX_MODBUS_STRINGS; ++i) {
        const ModbusStringRecord& string = g_modbusStrs[i];
        if (!is_polled_string(string) || serving_connection(string.InterfaceName) != nullptr) {
            continue;
        }
        Logger::log(Logger::WARN,
                    "String %s is served by no connection (interface %s); its tags "
                    "read as failed\n",
                    string.Name, string.InterfaceName);
        mark_string_failed(string);
    }
}
