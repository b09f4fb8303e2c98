// The run's counters per interface and per string, and the state lines logged once per change.
// Single writer per entry (the owning poll thread), so updates are relaxed load-and-store pairs.
#include "polling/link_stats.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include "logging/logger.h"
#include "polling/connection_setup.h"
#include "polling/function_codes.h"

namespace {

using Clock = std::chrono::steady_clock;

// What one interface or string has counted this run. Response times are kept in microseconds.
struct Counters {
    // Raised only when the link had a descriptor as the transaction began, so failures can exceed
    // requests.
    std::atomic<uint64_t> requests;
    std::atomic<uint64_t> responses;
    std::atomic<uint64_t> failures;
    std::atomic<uint64_t> timeouts;
    std::atomic<uint64_t> exceptions;
    std::atomic<uint64_t> reconnects;
    std::atomic<uint64_t> writes;
    std::atomic<uint64_t> writeFailures;
    // Counted per queued slot that was never tried, so these add nothing to requests, writes or
    // failures.
    std::atomic<uint64_t> writesDropped;
    std::atomic<uint64_t> lastResponseUs;
    std::atomic<uint64_t> maxResponseUs;
    std::atomic<uint64_t> totalResponseUs;
    // Any success, read or write, sets this back to 0.
    std::atomic<uint64_t> consecutiveFailures;
};

// State behind the once-per-change lines; the owning poll thread only, cleared by reset.
struct StringState {
    bool failing;
    int32_t failedReads;  // failed reads in a row
};
struct InterfaceState {
    bool down;
    int lastConnectError;
    // Null until the run's first counted transaction on this interface.
    const ModbusStringRecord* lastString;  // the string of the latest transaction
};

Counters interfaceCounters[MAX_INTERFACES];
Counters stringCounters[MAX_MODBUS_STRINGS];
StringState stringStates[MAX_MODBUS_STRINGS];
InterfaceState interfaceStates[MAX_INTERFACES];

// The load and the store are separate steps: a second thread bumping the same counter could lose
// an increment, so each entry must keep its one writer.
void bump(std::atomic<uint64_t>& counter, uint64_t by = 1) {
    counter.store(counter.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

void put(std::atomic<uint64_t>& counter, uint64_t value) {
    counter.store(value, std::memory_order_relaxed);
}

uint64_t get(const std::atomic<uint64_t>& counter) {
    return counter.load(std::memory_order_relaxed);
}

// The list names each field by hand; a counter added to the struct but not here would carry its
// value into the next run.
void clear(Counters& c) {
    for (std::atomic<uint64_t>* field :
         {&c.requests, &c.responses, &c.failures, &c.timeouts, &c.exceptions, &c.reconnects,
          &c.writes, &c.writeFailures, &c.writesDropped, &c.lastResponseUs, &c.maxResponseUs,
          &c.totalResponseUs, &c.consecutiveFailures}) {
        put(*field, 0);
    }
}

// Turns a record's address into its table subscript by pointer difference, or -1 for null or a
// position outside the table. Callers must pass the table's own record, not a copy of it.
int32_t interface_index(const InterfaceRecord* interface) {
    if (interface == nullptr) return -1;
    const std::ptrdiff_t index = interface - g_interfaces;
    return index >= 0 && index < MAX_INTERFACES ? static_cast<int32_t>(index) : -1;
}

int32_t string_index(const ModbusStringRecord* string) {
    if (string == nullptr) return -1;
    const std::ptrdiff_t index = string - g_modbusStrs;
    return index >= 0 && index < MAX_MODBUS_STRINGS ? static_cast<int32_t>(index) : -1;
}

// libmodbus numbers the slave's exception replies as one contiguous errno range; its own errors,
// such as a bad CRC, lie above it and count as plain failures.
bool is_exception(int error) {
    return error >= EMBXILFUN && error <= EMBXGTAR;
}

// Runs once for the interface's counters and once for the string's, with the same outcome. Only
// successes touch the response times, so a timeout never stretches the maximum or the mean.
void count_outcome(Counters& c, const Transaction& t, bool ok, int error, uint64_t elapsedUs) {
    if (t.sent) bump(c.requests);
    if (t.kind == TransactionKind::Write && t.sent) bump(c.writes);
    if (ok) {
        bump(c.responses);
        put(c.lastResponseUs, elapsedUs);
        if (elapsedUs > get(c.maxResponseUs)) put(c.maxResponseUs, elapsedUs);
        bump(c.totalResponseUs, elapsedUs);
        put(c.consecutiveFailures, 0);
        return;
    }
    bump(c.failures);
    bump(c.consecutiveFailures);
    if (t.kind == TransactionKind::Write) bump(c.writeFailures);
    // Timeouts and exceptions are subsets of failures, already counted above, so adding the three
    // together would count some failures twice.
    if (error == ETIMEDOUT) bump(c.timeouts);
    if (is_exception(error)) bump(c.exceptions);
}

// The once-per-change lines of a string's reads.
void track_reads(const Transaction& t, StringState& state, bool ok, int error) {
    const ModbusStringRecord& s = *t.string;
    if (!ok) {
        // Counted before the early return, so the tally goes on while the warning stays silent:
        // three failed reads and then a good one give one WARN at the first and "after 3 failed
        // reads" at the end.
        ++state.failedReads;
        if (state.failing) return;
        state.failing = true;
        Logger::log(Logger::WARN,
                    "[%s] String %s (slave %u) stopped answering: %s; its tags read as failed\n",
                    t.interface->Name, s.Name, s.SlaveID, modbus_strerror(error));
        return;
    }
    // Only a failed read sets the flag, so a string that answers from the start of the run logs
    // nothing here.
    if (state.failing) {
        Logger::log(Logger::INFO, "[%s] String %s (slave %u) answers again after %d failed reads\n",
                    t.interface->Name, s.Name, s.SlaveID, state.failedReads);
    }
    state.failing = false;
    state.failedReads = 0;
}

double value_of(const Counters& c, StatCounter counter) {
    // Dividing as a double keeps the fraction: 1500 microseconds read as 1.5 ms.
    const auto ms = [](uint64_t us) { return static_cast<double>(us) / 1000.0; };
    switch (counter) {
        case StatCounter::Requests:
            return static_cast<double>(get(c.requests));
        case StatCounter::Responses:
            return static_cast<double>(get(c.responses));
        case StatCounter::Failures:
            return static_cast<double>(get(c.failures));
        case StatCounter::Timeouts:
            return static_cast<double>(get(c.timeouts));
        case StatCounter::Exceptions:
            return static_cast<double>(get(c.exceptions));
        case StatCounter::Reconnects:
            return static_cast<double>(get(c.reconnects));
        case StatCounter::Writes:
            return static_cast<double>(get(c.writes));
        case StatCounter::WriteFailures:
            return static_cast<double>(get(c.writeFailures));
        case StatCounter::WritesDropped:
            return static_cast<double>(get(c.writesDropped));
        case StatCounter::LastResponseMs:
            return ms(get(c.lastResponseUs));
        case StatCounter::MaxResponseMs:
            return ms(get(c.maxResponseUs));
        case StatCounter::MeanResponseMs: {
            // Zero until the first response, which avoids dividing by zero. Responses of 10000 and
            // 30000 microseconds give 40 ms / 2 = 20 ms. The two counters are loaded separately,
            // so a reader on another thread can briefly pair a new count with an old total.
            const uint64_t answered = get(c.responses);
            return answered == 0 ? 0.0 : ms(get(c.totalResponseUs)) / static_cast<double>(answered);
        }
        case StatCounter::ConsecutiveFailures:
            return static_cast<double>(get(c.consecutiveFailures));
    }
    return 0.0;
}

}  // namespace

void reset_link_stats() {
    for (Counters& c : interfaceCounters) clear(c);
    for (Counters& c : stringCounters) clear(c);
    // These states are plain fields, not atomics, so resetting them while a poll thread runs would
    // be a data race.
    for (StringState& s : stringStates) s = StringState{false, 0};
    for (InterfaceState& i : interfaceStates) i = InterfaceState{false, 0, nullptr};
}

Transaction begin_transaction(const ModbusConnection& connection, const InterfaceRecord* interface,
                              const ModbusStringRecord& string, TransactionKind kind) {
    const bool allowed = kind == TransactionKind::Read ? reads_allowed(string.FunctionCode)
                                                       : writes_allowed(string.FunctionCode);
    // Keeps the string's address, so the record must outlive the transaction. Braced initialisers
    // are evaluated in order, so the clock is read last and the checks before it are not timed.
    return Transaction{interface,
                       &string,
                       kind,
                       allowed && interface_index(interface) >= 0,
                       modbus_get_socket(connection.context) >= 0,
                       Clock::now()};
}

void end_transaction(const Transaction& t, int rc, int error) {
    // Past this point the interface index is known to be valid, because begin_transaction sets
    // counted only when it is; the subscripts below rely on that.
    if (!t.counted) return;
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t.started);
    const uint64_t elapsedUs = static_cast<uint64_t>(elapsed.count());
    const bool ok = rc != -1;
    const int32_t i = interface_index(t.interface);
    count_outcome(interfaceCounters[i], t, ok, error, elapsedUs);
    // Set for reads and writes alike, before the string's index is checked; count_reconnect checks
    // it again when it uses the pointer.
    interfaceStates[i].lastString = t.string;
    const int32_t s = string_index(t.string);
    if (s < 0) return;
    count_outcome(stringCounters[s], t, ok, error, elapsedUs);
    // A write's outcome changes the string's counters but not its answering state, so a failed
    // write logs no "stopped answering" line.
    if (t.kind == TransactionKind::Read) track_reads(t, stringStates[s], ok, error);
}

void count_reconnect(const ModbusConnection& connection, bool causedByFailures) {
    const int32_t i = interface_index(connection_source_interface(&connection));
    if (i < 0) return;
    bump(interfaceCounters[i].reconnects);
    // Gives -1 while no transaction has been counted, so a reconnect that early counts on the
    // interface alone.
    const int32_t s = string_index(interfaceStates[i].lastString);
    if (causedByFailures && s >= 0) bump(stringCounters[s].reconnects);
}

void count_writes_dropped(const InterfaceRecord* interface, const ModbusStringRecord& string,
                          int count) {
    const int32_t i = interface_index(interface);
    const int32_t s = string_index(&string);
    // Must come before the casts below: a negative count turned into an unsigned 64-bit value
    // would add an enormous number.
    if (count <= 0) return;
    if (i >= 0) bump(interfaceCounters[i].writesDropped, static_cast<uint64_t>(count));
    if (s >= 0) bump(stringCounters[s].writesDropped, static_cast<uint64_t>(count));
}

void note_connect_result(const ModbusConnection& connection, int error) {
    const int32_t i = interface_index(connection_source_interface(&connection));
    // Only stored here; set_link_state turns it into text if the link is reported down without a
    // cause. A 0 from a successful connect replaces the older error.
    if (i >= 0) interfaceStates[i].lastConnectError = error;
}

void set_link_state(const ModbusConnection& connection, InterfaceRecord* interface, bool up,
                    const char* cause) {
    if (interface == nullptr) return;
    // Stored on every call, even when nothing is logged, so the flag stays current for an
    // interface whose index is not found.
    interface->linkUp.store(up ? 1 : 0);
    const int32_t i = interface_index(interface);
    // Equal values mean no change, so repeated calls log once. As reset leaves down false, the
    // first successful connect of a run is silent, while a first failure logs "Link down".
    if (i < 0 || interfaceStates[i].down == !up) return;
    interfaceStates[i].down = !up;
    const char* name = connection.interfaceCopy.Name;
    if (up) {
        Logger::log(Logger::INFO, "[%s] Link up again\n", name);
        return;
    }
    if (cause == nullptr) {
        const int error = interfaceStates[i].lastConnectError;
        // With no cause given and no connect error recorded, the line still gets a readable
        // reason.
        cause = error != 0 ? modbus_strerror(error) : "not connected";
    }
    Logger::log(Logger::WARN, "[%s] Link down: %s\n", name, cause);
}

// The index comes from the caller, so it is checked before use; an index outside the table reads
// as 0.0, the same as a counter that has not moved.
double interface_stat(int32_t interfaceIndex, StatCounter counter) {
    if (interfaceIndex < 0 || interfaceIndex >= MAX_INTERFACES) return 0.0;
    return value_of(interfaceCounters[interfaceIndex], counter);
}

double string_stat(int32_t stringIndex, StatCounter counter) {
    if (stringIndex < 0 || stringIndex >= MAX_MODBUS_STRINGS) return 0.0;
    return value_of(stringCounters[stringIndex], counter);
}
