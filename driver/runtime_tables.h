// The process-wide tables of interfaces, connections, Modbus strings and tags, and their records.
// Record locks are constructed once at load and never reset; see "Resetting a record" below.
#pragma once

#include <modbus/modbus.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "driver/driver_rules.h"  // the table limits and the read-failure bit

enum InterfaceType : int32_t { INTERFACE_SERIAL = 0, INTERFACE_TCP = 1 };

// The optional pacing, demotion and line-control attributes of an interface. Each counts only when
// its bit is in `given`; with none given the interface keeps the original pace and line settings.
struct InterfaceOptions {
    enum Given : uint16_t {
        kSlavePause = 1 << 0,
        kPassPause = 1 << 1,
        kDemoteAfter = 1 << 2,
        kDemoteFor = 1 << 3,
        kRs485 = 1 << 4,
        kRts = 1 << 5,
        kRtsDelay = 1 << 6,
    };
    uint16_t given = 0;
    int32_t SlavePause = 0;   // ms
    int32_t PassPause = 0;    // ms
    int32_t DemoteAfter = 0;  // consecutive failed reads of one string
    int32_t DemoteFor = 0;    // ms
    int32_t RS485 = 0;
    int32_t RTS = 0;       // MODBUS_RTU_RTS_UP or MODBUS_RTU_RTS_DOWN; -1 for any other text
    int32_t RTSDelay = 0;  // us
    bool has(Given bit) const { return (given & bit) != 0; }
};
constexpr int32_t kTraceAbsent = -1;

struct InterfaceRecord {
    int32_t type;
    char Name[50];
    std::atomic<uint8_t> linkUp;  // written by connection setup and the interface's poll thread
    char COMPort[50];
    int32_t BaudRate;
    int32_t DataBit;
    int32_t StopBit;
    int32_t StartBit;
    char ParityBit;
    char IP[50];
    int32_t Port;
    char SubnetMask[50];
    char GateWay[50];
    int32_t SlaveTimeout;
    int32_t PollDelay;
    InterfaceOptions options;
    int32_t Trace;  // the Trace attribute: kTraceAbsent when missing, 1 shows every frame

    InterfaceRecord() { clear(); }
    InterfaceRecord(const InterfaceRecord& other) { *this = other; }
    InterfaceRecord& operator=(const InterfaceRecord& other);
    void clear();
};

struct ModbusConnection {
    modbus_t* context;
    InterfaceRecord interfaceCopy;
    int32_t isTcp;
    int32_t failureCount;  // consecutive failed transactions; the connection's poll thread only
    // Guards the context's descriptor: held by the poll thread while it opens or closes the line,
    // and by the startup thread while it cuts a line at stop (polling/line_cut.h).
    std::mutex lineLock;
    // Whether a poll thread serves the connection: raised by connection setup (startup thread,
    // under the load gate), lowered by the poll thread as its last step, or by the startup thread
    // when the poll thread cannot be started.
    std::atomic<bool> pollThreadActive{false};
};

// The string and tag records are built at compile time, every field zero (the string link below
// included), so their tables lie untouched in .bss when the library loads; a field without a
// constant default would make the loader write over every record (runtime_tables.cpp checks it).
struct ModbusStringRecord {
    char Name[100] = {};
    uint32_t SlaveID = 0;
    uint32_t FunctionCode = 0;
    uint32_t StartAddr = 0;
    uint32_t No = 0;
    char InterfaceName[50] = {};
    char InterfaceType[20] = {};
    uint8_t DataType = 0;
    uint8_t Enable = 0;
    std::atomic<int32_t> writePending{0};      // set under lock by writers; tested without it
    std::atomic<uint8_t> refusalsReported{0};  // kinds of write refusal already logged this run
    // The pending-write queue, guarded by lock. Occupied slots are never changed until the poll
    // thread empties the queue, so it may read a slot's data without the lock.
    uint8_t pendingCount = 0;
    uint16_t pendingAddress[MAX_PENDING_WRITES] = {};
    uint8_t pendingRegCount[MAX_PENDING_WRITES] = {};
    uint16_t pendingData[MAX_PENDING_WRITES][PENDING_WRITE_WORDS] = {};
    int32_t tagCount = 0;
    int32_t tagIndex[MAX_TAGS_PER_STRING] = {};
    std::mutex lock;
};

// A tag's link to a string: an index in g_modbusStrs, -1 for none. Held as the index plus one,
// so that a record no load has touched reads as linked to nothing; it converts to and from the
// index, so it reads and assigns like the int32_t it stands for.
class StringLink {
  public:
    constexpr StringLink() = default;
    constexpr StringLink(int32_t index) : stored_(index + 1) {}
    constexpr operator int32_t() const { return stored_ - 1; }

  private:
    int32_t stored_ = 0;
};

struct TagRecord {
    char Name[100] = {};
    uint32_t Address = 0;
    double value = 0.0;
    int64_t timestamp = 0;
    double initValue = 0.0;
    uint8_t quality = 0;  // host-visible quality byte
    uint8_t status = 0;   // working status byte
    uint8_t Retain = 0;
    int32_t Type = 0;
    uint32_t Period = 0;
    int32_t Class = 0;
    int32_t Log = 0;
    char ModbusStr[64] = {};
    // The Stat attribute of a "SYSConfig" tag as written (empty when absent), its counter code
    // (see polling/link_stats.h) and, when its Name names a string rather than an interface, that
    // string's index (-1 otherwise). Set by the loader under the tag lock.
    char Stat[24] = {};
    uint8_t statCode = 0;
    StringLink statString;  // zero bytes read as -1, so the table stays in .bss
    // Index in g_modbusStrs of the string the loader linked the tag to, -1 for none. Writes go
    // there, so a write always reaches the string that polls the tag.
    StringLink strIndex;
    std::mutex lock;  // guards value, timestamp, quality and status
};

struct TagSet {
    TagRecord tags[MAX_TAGS];
    std::atomic<int32_t> count{0};
};

// Resetting a record. A host thread may read or write a tag at any moment, also while start()
// resets the tables and the loader refills them. So no lock is ever re-initialised or zeroed:
// these take the record's own lock and clear every other field under it, and the loader fills a
// tag's fields under its lock too. A host request therefore sees a record either before or after
// the change, never half-written. Strings and interfaces are written only before any poll thread
// of the run starts; host writes reach a string only through a tag's strIndex, which is set
// under the tag lock after the string is complete.
void clear_string_record(ModbusStringRecord& record);
void clear_tag_record(TagRecord& record);

// Whether a poll thread reads the string: enabled, and not the "SYSConfig" string, which carries
// the link states. Any thread, on a loaded record.
bool is_polled_string(const ModbusStringRecord& string);

// The load gate. A host write reads string, interface and connection records, which the loader
// and connection setup rewrite outside their locks. The startup thread holds the gate exclusively
// while it loads and sets up the connections; a host write
// holds it shared and only tries for it, so a write that meets a load is refused at once instead
// of waiting for it. Order: the gate before any record lock.
extern std::shared_mutex g_loadGate;

extern InterfaceRecord g_interfaces[MAX_INTERFACES];
extern std::atomic<int32_t> g_interfaceCount;
extern ModbusConnection g_connections[MAX_CONNECTIONS];
extern std::atomic<int32_t> g_connectionCount;
extern ModbusStringRecord g_modbusStrs[MAX_MODBUS_STRINGS];
extern std::atomic<int32_t> g_strCount;
extern TagSet g_tagSet;

// The run flag: raised by start(), lowered by stop(); the supervisor and poll threads test it
// once per cycle. Written by start() and stop() under the driver's state mutex (see
// run_control.h), by a direct modbusMasterInit while it holds the process's run, and by the exit
// hook.
extern std::atomic<bool> ModbusDrvRunning;
extern int32_t _PhysicalLayer;  // stored by zelSetPhysicallayer; nothing in the driver reads it
// Poll-thread handles of the current run, owned by the startup thread, which joins them all.
extern std::vector<std::thread> modbus_threads;

// Empties the interface, connection and string tables (counts to 0). The tag count stays.
void Re_init_all_globle_variable();
// The first valid interface whose Name equals name exactly, or null.
InterfaceRecord* find_interface_by_name(const char* name);

// Clears the tag records from index first to the end of the table (under each record's lock), so
// no handle at or above the loaded count shows a tag of an earlier run.
void clear_tags_from(TagSet& tagSet, int32_t first);
