// Storage of the process-wide tables and the record reset helpers.
// Resets run on the startup thread; each takes only the lock of the record it clears.
#include "driver/runtime_tables.h"

#include <cstring>

InterfaceRecord g_interfaces[MAX_INTERFACES];
std::atomic<int32_t> g_interfaceCount{0};
// The context, isTcp and failureCount of a connection have no initialisers; they start as null and
// zero only because the array has static storage.
ModbusConnection g_connections[MAX_CONNECTIONS];
std::atomic<int32_t> g_connectionCount{0};
ModbusStringRecord g_modbusStrs[MAX_MODBUS_STRINGS];
std::atomic<int32_t> g_strCount{0};
TagSet g_tagSet;
std::shared_mutex g_loadGate;

namespace {
// True only when a default T can be built at compile time; otherwise the static_assert using it
// fails to compile, before a table of T could be written over at load.
template <typename T>
constexpr bool builds_at_compile_time() {
    T record;
    (void)record;
    return true;
}
static_assert(builds_at_compile_time<ModbusStringRecord>(), "g_modbusStrs would be set up at load");
static_assert(builds_at_compile_time<TagRecord>(), "g_tagSet would be set up at load");
}  // namespace

// Starts raised, so the flag alone does not show that a run exists; a pause taken before the first
// start() lasts its full time.
std::atomic<bool> ModbusDrvRunning{true};
int32_t _PhysicalLayer = 4;
// Destroying a handle that is still joinable calls std::terminate, so the threads must be joined
// before this vector is cleared or destroyed.
std::vector<std::thread> modbus_threads;

// The constructor relies on this to give the fields their first values, so a new field has to be
// set here and copied in operator= as well. It takes no lock, and the resulting type 0 reads as
// INTERFACE_SERIAL.
void InterfaceRecord::clear() {
    type = 0;
    std::memset(Name, 0, sizeof Name);
    linkUp.store(0);
    std::memset(COMPort, 0, sizeof COMPort);
    BaudRate = DataBit = StopBit = StartBit = 0;
    ParityBit = '\0';
    std::memset(IP, 0, sizeof IP);
    Port = 0;
    std::memset(SubnetMask, 0, sizeof SubnetMask);
    std::memset(GateWay, 0, sizeof GateWay);
    SlaveTimeout = PollDelay = 0;
    options = InterfaceOptions{};
    Trace = kTraceAbsent;
}

// Written out because the atomic linkUp rules out a default copy. Only linkUp is copied
// atomically; the caller must keep the other fields of both records from changing meanwhile.
InterfaceRecord& InterfaceRecord::operator=(const InterfaceRecord& other) {
    // memcpy must not be given overlapping buffers, so self-assignment has to leave before the
    // copies.
    if (this == &other) return *this;
    type = other.type;
    std::memcpy(Name, other.Name, sizeof Name);
    linkUp.store(other.linkUp.load());
    std::memcpy(COMPort, other.COMPort, sizeof COMPort);
    BaudRate = other.BaudRate;
    DataBit = other.DataBit;
    StopBit = other.StopBit;
    StartBit = other.StartBit;
    ParityBit = other.ParityBit;
    std::memcpy(IP, other.IP, sizeof IP);
    Port = other.Port;
    std::memcpy(SubnetMask, other.SubnetMask, sizeof SubnetMask);
    std::memcpy(GateWay, other.GateWay, sizeof GateWay);
    SlaveTimeout = other.SlaveTimeout;
    PollDelay = other.PollDelay;
    options = other.options;
    Trace = other.Trace;
    return *this;
}

bool is_polled_string(const ModbusStringRecord& string) {
    return string.Enable != 0 && std::strcmp(string.Name, SYSCONFIG_STRING_NAME) != 0;
}

void clear_string_record(ModbusStringRecord& s) {
    // The mutex is not recursive: a caller that already holds this record's lock would deadlock
    // here.
    std::lock_guard<std::mutex> guard(s.lock);
    std::memset(s.Name, 0, sizeof s.Name);
    s.SlaveID = s.FunctionCode = s.StartAddr = s.No = 0;
    std::memset(s.InterfaceName, 0, sizeof s.InterfaceName);
    std::memset(s.InterfaceType, 0, sizeof s.InterfaceType);
    s.DataType = 0;
    s.Enable = 0;
    // The flag and the queue are emptied under one lock, so a writer holding it never finds one
    // without the other. Writes still queued for the old string are dropped.
    s.writePending.store(0);
    s.refusalsReported.store(0);
    s.pendingCount = 0;
    std::memset(s.pendingAddress, 0, sizeof s.pendingAddress);
    std::memset(s.pendingRegCount, 0, sizeof s.pendingRegCount);
    std::memset(s.pendingData, 0, sizeof s.pendingData);
    // tagCount alone tells which links count: a zeroed tagIndex entry would otherwise name the
    // first tag.
    s.tagCount = 0;
    std::memset(s.tagIndex, 0, sizeof s.tagIndex);
}

void clear_tag_record(TagRecord& t) {
    std::lock_guard<std::mutex> guard(t.lock);
    std::memset(t.Name, 0, sizeof t.Name);
    t.Address = 0;
    t.value = 0.0;
    t.timestamp = 0;
    t.initValue = 0.0;
    t.quality = t.status = t.Retain = 0;
    t.Type = 0;
    t.Period = 0;
    t.Class = t.Log = 0;
    std::memset(t.ModbusStr, 0, sizeof t.ModbusStr);
    std::memset(t.Stat, 0, sizeof t.Stat);
    t.statCode = 0;
    // Zero would link the tag to the first string. StringLink stores -1 as 0, so a cleared link
    // has the same bytes as one never touched.
    t.statString = -1;
    t.strIndex = -1;
}

// Only the counts fall; the records keep their old contents and no connection context is freed.
// Whoever refills a slot must overwrite or clear it before raising the count.
void Re_init_all_globle_variable() {
    g_interfaceCount.store(0);
    g_connectionCount.store(0);
    g_strCount.store(0);
}

// With duplicate names the lowest index wins. The pointer leads into the table itself, so a later
// load changes what it shows.
InterfaceRecord* find_interface_by_name(const char* name) {
    if (name == nullptr) return nullptr;
    const int32_t count = g_interfaceCount.load();
    for (int32_t i = 0; i < count; ++i) {
        if (std::strcmp(g_interfaces[i].Name, name) == 0) return &g_interfaces[i];
    }
    return nullptr;
}

void clear_tags_from(TagSet& tagSet, int32_t first) {
    // A negative first clears the whole table, and one at or above MAX_TAGS clears nothing. Locks
    // are taken one record at a time, so a host request waits for one record's reset, not for the
    // whole sweep.
    for (int32_t i = first < 0 ? 0 : first; i < MAX_TAGS; ++i) clear_tag_record(tagSet.tags[i]);
}
