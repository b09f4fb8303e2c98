// The configuration dumps of g_interfaces, g_modbusStrs and the tag table, byte for byte as the
// operators read them. Startup thread only, before any poll thread exists; no record locks.
#include "config/dump.h"

#include "logging/logger.h"

namespace {

// A dump at the limits is tens of thousands of lines; they must all reach the log, so the dump
// waits for room in the queue rather than losing lines (it runs before any poll thread exists).
using Logger::logWaiting;
constexpr Logger::Level kDump = Logger::DEBUG;

// Above DEBUG every line would be dropped unformatted anyway; a dump at the limits is some 50,000
// calls, so skip them as a whole.
bool dump_filtered() {
    return Logger::getLevel() > kDump;
}

// Waiting for room makes a dump as slow as the console; once stop() has lowered the run flag it
// waits for this thread, so the rest of the dump is left out rather than holding up the stop.
bool run_stopped() {
    return !ModbusDrvRunning.load();
}

// The optional pacing, demotion and line-control attributes, each only when the file gives it, so
// the dump of a configuration without them stays as it was.
void print_options(const InterfaceRecord& i) {
    using O = InterfaceOptions;
    const O& o = i.options;
    if (o.has(O::kSlavePause)) logWaiting(kDump, "  Slave Pause : %d\n", o.SlavePause);
    if (o.has(O::kPassPause)) logWaiting(kDump, "  Pass Pause  : %d\n", o.PassPause);
    if (o.has(O::kDemoteAfter)) logWaiting(kDump, "  Demote After: %d\n", o.DemoteAfter);
    if (o.has(O::kDemoteFor)) logWaiting(kDump, "  Demote For  : %d\n", o.DemoteFor);
    if (o.has(O::kRs485)) logWaiting(kDump, "  RS485       : %d\n", o.RS485);
    if (o.has(O::kRts)) {
        const char* level = o.RTS == MODBUS_RTU_RTS_UP     ? "up"
                            : o.RTS == MODBUS_RTU_RTS_DOWN ? "down"
                                                           : "neither up nor down";
        logWaiting(kDump, "  RTS         : %s\n", level);
    }
    if (o.has(O::kRtsDelay)) logWaiting(kDump, "  RTS Delay   : %d\n", o.RTSDelay);
}

// Only a configuration that sets Trace shows it, so every other dump stays as it was.
void print_trace(const InterfaceRecord& i) {
    if (i.Trace != kTraceAbsent) logWaiting(kDump, "  Trace       : %d\n", i.Trace);
}

void print_serial(const InterfaceRecord& i) {
    logWaiting(kDump, "  Type        : SERIAL\n");
    logWaiting(kDump, "  COM Port    : %s\n", i.COMPort);
    logWaiting(kDump, "  Baud Rate   : %d\n", i.BaudRate);
    logWaiting(kDump, "  Data Bits   : %d\n", i.DataBit);
    logWaiting(kDump, "  Parity Bit  : %c\n", i.ParityBit);
    logWaiting(kDump, "  Stop Bit    : %d\n", i.StopBit);
    logWaiting(kDump, "  Start Bit   : %d\n", i.StartBit);
    logWaiting(kDump, "  Slave Timeout   : %d\n", i.SlaveTimeout);
    logWaiting(kDump, "  Poll delay   : %d\n", i.PollDelay);
    print_options(i);
    print_trace(i);
}

void print_tcp(const InterfaceRecord& i) {
    logWaiting(kDump, "  Type        : TCP\n");
    logWaiting(kDump, "  IP Address  : %s\n", i.IP);
    logWaiting(kDump, "  Subnet Mask : %s\n", i.SubnetMask);
    logWaiting(kDump, "  Gateway     : %s\n", i.GateWay);
    logWaiting(kDump, "  Port        : %d\n", i.Port);
    logWaiting(kDump, "  Slave Timeout   : %d\n", i.SlaveTimeout);
    logWaiting(kDump, "  Poll delay   : %d\n", i.PollDelay);
    print_options(i);
    print_trace(i);
}

}  // namespace

void print_interfaces() {
    if (dump_filtered()) return;
    const int32_t count = g_interfaceCount.load();
    logWaiting(kDump, "=== Loaded Interfaces (%d) ===\n", count);
    for (int32_t index = 0; index < count && !run_stopped(); ++index) {
        const InterfaceRecord& i = g_interfaces[index];
        logWaiting(kDump, "Interface [%d]:\n", index);
        logWaiting(kDump, "  Name        : %s\n", i.Name);
        if (i.type == INTERFACE_SERIAL) {
            print_serial(i);
        } else if (i.type == INTERFACE_TCP) {
            print_tcp(i);
        }
        logWaiting(kDump, "------------------------------\n");
    }
}

void print_modbus_strings() {
    if (dump_filtered()) return;
    const int32_t count = g_strCount.load();
    logWaiting(kDump, "=== Loaded Modbus Strings (%d) ===\n", count);
    for (int32_t index = 0; index < count && !run_stopped(); ++index) {
        const ModbusStringRecord& s = g_modbusStrs[index];
        // The unsigned fields go through %d as int, so values above INT32_MAX show negative.
        logWaiting(kDump, "String[%d]:\n", index);
        logWaiting(kDump, "  Name\t\t\t\t\t: %s\n", s.Name);
        logWaiting(kDump, "  Slave ID\t\t\t\t: %d\n", static_cast<int>(s.SlaveID));
        logWaiting(kDump, "  Function Code\t\t\t: %d\n", static_cast<int>(s.FunctionCode));
        logWaiting(kDump, "  Start Address\t\t\t: %d\n", static_cast<int>(s.StartAddr));
        logWaiting(kDump, "  Register Count\t\t: %d\n", static_cast<int>(s.No));
        logWaiting(kDump, "  Interface Type\t\t: %s\n", s.InterfaceType);
        logWaiting(kDump, "  Interface Name\t\t: %s\n", s.InterfaceName);
        logWaiting(kDump, "  Data Type\t\t\t\t: %d\n", static_cast<int>(s.DataType));
        logWaiting(kDump, "  string write flag     : %d\n",
                   static_cast<int>(s.writePending.load()));
        logWaiting(kDump, "  string Enble/disable     : %d\n", static_cast<int>(s.Enable));
        logWaiting(kDump, "----------------------------------\n");
    }
}

void print_tags() {
    print_tags_of(g_tagSet);
}

void print_tags_of(const TagSet& tagSet) {
    if (dump_filtered()) return;
    const int32_t count = tagSet.count.load();
    logWaiting(kDump, "=== Loaded Tags (%d) ===\n", count);
    for (int32_t index = 0; index < count && !run_stopped(); ++index) {
        const TagRecord& t = tagSet.tags[index];
        logWaiting(kDump, "Tag [%d]:\n", index);
        logWaiting(kDump, "  Name       : %s\n", t.Name);
        logWaiting(kDump, "  Type       : %d\n", static_cast<int>(t.Type));
        logWaiting(kDump, "  Address    : %u\n", static_cast<unsigned>(t.Address));
        logWaiting(kDump, "  Period     : %u ms\n", static_cast<unsigned>(t.Period));
        logWaiting(kDump, "  Init Value : %.2f\n", t.initValue);
        logWaiting(kDump, "  Class      : %d\n", static_cast<int>(t.Class));
        logWaiting(kDump, "  Log Enable : %d\n", static_cast<int>(t.Log));
        logWaiting(kDump, "  ModbusStr  : %s\n", t.ModbusStr);
        logWaiting(kDump, "  Quality    : %d\n", static_cast<int>(t.status));
        logWaiting(kDump, "  Retain     : %d\n", static_cast<int>(t.Retain));
        if (t.Stat[0] != '\0') logWaiting(kDump, "  Stat       : %s\n", t.Stat);
        logWaiting(kDump, "------------------------------\n");
    }
    const int32_t strings = g_strCount.load();
    for (int32_t j = 0; j < strings && !run_stopped(); ++j) {
        const ModbusStringRecord& s = g_modbusStrs[j];
        logWaiting(kDump, "ModbusStr [%s] has %d tag(s). Indices: ", s.Name,
                   static_cast<int>(s.tagCount));
        for (int32_t k = 0; k < s.tagCount; ++k)
            logWaiting(kDump, "%d ", static_cast<int>(s.tagIndex[k]));
        logWaiting(kDump, "\n");
    }
}
