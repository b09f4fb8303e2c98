// Tag updates of the poll cycle: decoding a good read into values, marking failed reads.
// Holds exactly one tag lock at a time, never during Modbus traffic; may log under it.
#include "polling/tag_updates.h"

#include <algorithm>

#include "IDDriver.h"
#include "conversion/datatype_table.h"
#include "conversion/decoder.h"
#include "logging/logger.h"
#include "polling/link_stats.h"
#include "polling/serving.h"

namespace {

// The valid tag records of a string's index list, in list order.
template <typename Visit>
void for_each_tag(const ModbusStringRecord& string, Visit visit) {
    const int32_t count = std::min<int32_t>(string.tagCount, MAX_TAGS_PER_STRING);
    for (int32_t i = 0; i < count; ++i) {
        const int32_t handle = string.tagIndex[i];
        if (handle < 0 || handle >= MAX_TAGS) continue;
        visit(handle, g_tagSet.tags[handle]);
    }
}

bool is_register_string(const ModbusStringRecord& string) {
    return reads_registers(string.FunctionCode);
}

// Entries of the block one tag is decoded from: the 32-bit codes combine two registers.
int entries_per_tag(const ModbusStringRecord& string) {
    if (!is_register_string(string)) return 1;
    return datatype::register_count(string.DataType);
}

// A counter tag: the counter's value, quality 0 and the time of this update. Its Stat and target
// were resolved at load; an unresolved one keeps the failure mark the loader gave it.
void refresh_stat_tag(TagRecord& tag) {
    if (tag.statCode == kUnknownStatCode) return;
    const StatCounter counter = stat_counter_of(tag.statCode);
    double value = 0.0;
    if (tag.statString >= 0) {
        value = string_stat(tag.statString, counter);
    } else {
        const InterfaceRecord* interface = serving_interface(tag.Name);
        if (interface == nullptr) return;
        value = interface_stat(static_cast<int32_t>(interface - g_interfaces), counter);
    }
    std::lock_guard<std::mutex> guard(tag.lock);
    tag.value = value;
    tag.status = 0;
    tag.quality = 0;
    tag.timestamp = zelgetTime();
}

}  // namespace

void mark_tag_failed(TagRecord& tag) {
    std::lock_guard<std::mutex> guard(tag.lock);
    tag.status = static_cast<uint8_t>(tag.status | READ_FAILURE_BIT);
    tag.quality = tag.status;
    if (tag.Retain == 0) tag.value = tag.initValue;
}

void mark_string_failed(const ModbusStringRecord& string) {
    for_each_tag(string, [](int32_t, TagRecord& tag) { mark_tag_failed(tag); });
}

void update_tags_from_block(const ModbusStringRecord& string, const uint16_t* registers,
                            const uint8_t* coils, int items,
                            std::bitset<MAX_TAGS>& outsideReported) {
    const bool fromRegisters = is_register_string(string);
    const int span = entries_per_tag(string);
    for_each_tag(string, [&](int32_t handle, TagRecord& tag) {
        const int32_t offset = static_cast<int32_t>(tag.Address - string.StartAddr);
        if (offset < 0) {
            Logger::log(Logger::WARN, "Invalid offset for tag %s (addr %u)\n", tag.Name,
                        tag.Address);
            mark_tag_failed(tag);
            return;
        }
        if (offset > items - span) {
            if (!outsideReported.test(handle)) {
                outsideReported.set(handle);
                Logger::log(Logger::WARN,
                            "[%s] Tag %s (addr %u) lies outside the %d items read by string %s\n",
                            string.InterfaceName, tag.Name, tag.Address, items, string.Name);
            }
            mark_tag_failed(tag);
            return;
        }
        std::lock_guard<std::mutex> guard(tag.lock);
        tag.status = 0;
        tag.quality = 0;
        tag.timestamp = zelgetTime();
        tag.value = fromRegisters ? extract_raw_32bit(registers, offset, string.DataType)
                                  : extract_raw_bits(coils, offset, string.DataType);
    });
}

void refresh_sysconfig(const ModbusStringRecord& string) {
    for_each_tag(string, [](int32_t, TagRecord& tag) {
        if (tag.statCode != kNoStatCode) {
            refresh_stat_tag(tag);
            return;
        }
        const InterfaceRecord* interface = serving_interface(tag.Name);
        if (interface == nullptr) return;
        const double linkUp = interface->linkUp.load() != 0 ? 1.0 : 0.0;
        std::lock_guard<std::mutex> guard(tag.lock);
        tag.value = linkUp;
    });
}
