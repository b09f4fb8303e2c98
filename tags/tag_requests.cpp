// The host's tag reads and writes: copying a tag out, and queuing a write on the tag's string.
// Any host thread; a write holds the tag lock throughout and nests the string lock inside it.
#include "tags/tag_requests.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "IDDriver.h"
#include "conversion/encoder.h"
#include "driver/runtime_tables.h"
#include "logging/logger.h"
#include "polling/function_codes.h"
#include "polling/serving.h"

namespace {

// Kinds of refusal, each reported once per string and run.
enum class WriteRefusal : unsigned { NeverSent, NotRunning, QueueFull, BeyondAddresses };

bool valid_handle(int handle) {
    return handle >= 0 && handle < MAX_TAGS;
}

// The four lines of every write request with a record and a handle below 4000. %g with the default
// precision is exactly an output stream's default floating-point format (12.5, 123456, 1e+06,
// 1e-05).
void print_write_request(int handle, const ExternTagData& data) {
    std::printf("Tag Handle: %d\n", handle);
    std::fflush(stdout);
    std::printf("Value: %g\n", data.value);
    std::fflush(stdout);
    std::printf("Quality: %u\n", static_cast<unsigned>(data.quality));
    std::fflush(stdout);
    std::printf("Timestamp: %" PRId64 "\n", data.timestamp);
    std::fflush(stdout);
}

// The string a tag was linked to at load, or null. The link is an index, not a name search, so
// a string name longer than the tag's ModbusStr field still finds its own string. The name check
// keeps a tag of the previous run, still in place while a restart reloads the strings, from
// queuing on whatever new string now sits at its old index.
ModbusStringRecord* linked_string(const TagRecord& tag) {
    const int32_t index = tag.strIndex;
    if (index < 0 || index >= g_strCount.load() || index >= MAX_MODBUS_STRINGS) return nullptr;
    ModbusStringRecord& string = g_modbusStrs[index];
    if (std::strncmp(string.Name, tag.ModbusStr, sizeof tag.ModbusStr - 1) != 0) return nullptr;
    return &string;
}

// Why a write to this string can never be sent in this run, or null when it can. A 0 from the
// write would promise a write that never happens (or, for read-only function codes, one that
// fails on the wire and counts toward a reconnect of a healthy link).
const char* never_sent_reason(const ModbusStringRecord& string) {
    if (string.Enable == 0) return "the string is disabled (Enable 0)";
    if (std::strcmp(string.Name, SYSCONFIG_STRING_NAME) == 0) return "it carries link states";
    if (!writes_allowed(string.FunctionCode)) return "its function code has no write";
    if (find_interface_by_name(string.InterfaceName) == nullptr) return "no interface has its Name";
    const ModbusConnection* connection = serving_connection(string.InterfaceName);
    if (connection == nullptr) return "no connection of this run serves its interface";
    if (!connection->pollThreadActive.load()) {
        return "the poll thread of its interface could not be started";
    }
    if (!slave_id_accepted(connection->isTcp != 0, string.SlaveID)) {
        return "its slave id is not one the interface can address";
    }
    return nullptr;
}

// One WARN line per string, reason and run (the string record is cleared at every load), so the
// host learns why its writes go nowhere without a line for every request.
void report_refusal(ModbusStringRecord& string, WriteRefusal kind, const char* reason) {
    const auto bit = static_cast<uint8_t>(1u << static_cast<unsigned>(kind));
    if ((string.refusalsReported.fetch_or(bit) & bit) != 0) return;
    Logger::log(Logger::WARN, "[%s] Writes to string %s (slave %u) are refused: %s\n",
                string.InterfaceName, string.Name, string.SlaveID, reason);
}

// Steps of a write from the tag update on; the caller holds the tag lock.
int queue_write(TagRecord& tag, ModbusStringRecord& string, const ExternTagData& data) {
    uint16_t scratch[2] = {0, 0};
    tag.value = data.value;
    tag.quality = data.quality;
    tag.timestamp = zelgetTime();

    const int count = set_write_data(&string, &tag.value, scratch);
    if (count < 1 || count > 2) return -1;
    if (!ModbusDrvRunning.load()) {
        report_refusal(string, WriteRefusal::NotRunning, "no run is active");
        return -1;
    }
    if (const char* reason = never_sent_reason(string)) {
        report_refusal(string, WriteRefusal::NeverSent, reason);
        return -1;
    }
    // Cut to 16 bits, such an address would name another register of the slave.
    if (tag.Address + static_cast<uint32_t>(count) - 1 > HIGHEST_MODBUS_ADDRESS) {
        report_refusal(string, WriteRefusal::BeyondAddresses,
                       "a tag's address lies beyond the Modbus addresses (0 to 65535)");
        return -1;
    }

    std::unique_lock<std::mutex> stringGuard(string.lock);
    // Tested under the string lock: the poll thread empties and reports the queue under it after
    // the flag fell, so no write can slip in behind that report.
    if (!ModbusDrvRunning.load()) {
        stringGuard.unlock();
        report_refusal(string, WriteRefusal::NotRunning, "no run is active");
        return -1;
    }
    const int slot = string.pendingCount;
    if (slot >= MAX_PENDING_WRITES) {
        stringGuard.unlock();
        report_refusal(string, WriteRefusal::QueueFull, "its queue already holds 10 writes");
        return -1;
    }
    string.pendingAddress[slot] = static_cast<uint16_t>(tag.Address);
    string.pendingData[slot][0] = scratch[0];
    string.pendingData[slot][1] = scratch[1];
    string.pendingRegCount[slot] = static_cast<uint8_t>(count);
    string.pendingCount = static_cast<uint8_t>(slot + 1);
    string.writePending.store(1);
    return 0;
}

int write_request(int handle, const ExternTagData& data) {
    print_write_request(handle, data);
    std::shared_lock<std::shared_mutex> gate(g_loadGate, std::try_to_lock);
    if (!gate.owns_lock()) return -1;  // a load is rewriting the strings right now
    // Records at or above the count hold no configured tag: a write through one would reach
    // a slave at an address nobody configured.
    if (handle >= g_tagSet.count.load()) return -1;

    TagRecord& tag = g_tagSet.tags[handle];
    std::lock_guard<std::mutex> tagGuard(tag.lock);
    if (tag.ModbusStr[0] == '\0') return -1;
    ModbusStringRecord* string = linked_string(tag);
    if (string == nullptr) return -1;
    return queue_write(tag, *string, data);
}

}  // namespace

int read_tag_fun(int handle, ExternTagData* data) {
    if (data == nullptr || !valid_handle(handle)) return -1;
    try {
        TagRecord& tag = g_tagSet.tags[handle];
        std::lock_guard<std::mutex> guard(tag.lock);
        data->value = tag.value;
        data->quality = tag.quality;
        data->timestamp = tag.timestamp;
        Logger::log(Logger::DEBUG,
                    "Tag[%d] Name: %s, Tag Value: %.3f || Tag Quality : %d || Tag TimeStamp : "
                    "%ld  \r\n",
                    handle, tag.Name, data->value, static_cast<int>(data->quality),
                    static_cast<long>(data->timestamp));
        return 0;
    } catch (...) {
        // A failing mutex is the only source; the host gets a refusal, never an exception.
        return -1;
    }
}

int write_tag_fun(int handle, ExternTagData* data) {
    if (data == nullptr || !valid_handle(handle)) return -1;
    try {
        return write_request(handle, *data);
    } catch (...) {
        return -1;
    }
}
