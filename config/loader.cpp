// The configuration loader: reads the XML file into g_interfaces, g_modbusStrs and the tag table.
// Startup thread only, before the run's poll threads exist. Host requests may reach tags during a
// load, so each tag is filled under its tag lock and each string under its string lock.
#include "config/loader.h"

#include <tinyxml2.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "config/config_file.h"
#include "config/dump.h"
#include "config/record_readers.h"
#include "config/stat_tags.h"
#include "config/string_lookup.h"
#include "logging/logger.h"

namespace {

using tinyxml2::XMLElement;

// Set when this load has appended the "SYSConfig" record. It describes the string table, so it is
// cleared with it at the start of every load: each start builds the same tables from one file.
bool Extra_strCount = false;

struct TagTypeName {
    const char* name;
    int code;
};

constexpr TagTypeName kTagTypes[] = {{"SYS", 1}, {"DI", 2},   {"DO", 3},    {"AI", 4},
                                     {"AO", 5},  {"coil", 6}, {"float", 7}, {"FI", 8},
                                     {"AIS", 9}, {"CNTS", 10}};

void load_interface_section(const XMLElement* options, const char* section, InterfaceType type,
                            void (*read)(const XMLElement*, InterfaceRecord&)) {
    const XMLElement* parent = options->FirstChildElement(section);
    if (parent == nullptr) return;
    for (const XMLElement* e = parent->FirstChildElement("interface"); e != nullptr;
         e = e->NextSiblingElement("interface")) {
        const int32_t index = g_interfaceCount.load();
        if (index >= MAX_INTERFACES) return;
        InterfaceRecord& record = g_interfaces[index];
        record.clear();
        record.type = type;
        read(e, record);
        g_interfaceCount.store(index + 1);
    }
}

// Appends the "SYSConfig" record behind the strings loaded so far, once per load and only while
// the table has room.
void append_sysconfig_record(StringLookup& lookup) {
    if (Extra_strCount) return;
    const int32_t index = g_strCount.load();
    if (index >= MAX_MODBUS_STRINGS) return;
    Extra_strCount = true;
    ModbusStringRecord& s = g_modbusStrs[index];
    clear_string_record(s);
    {
        std::lock_guard<std::mutex> guard(s.lock);
        std::strcpy(s.Name, SYSCONFIG_STRING_NAME);
    }
    lookup.add(index);
    g_strCount.store(index + 1);
}

// Lists the tag in the first string whose Name equals the full ModbusStr text and returns that
// string's index, or -1 when no string has the name. A string that already lists its maximum
// keeps the tag out of its list, but the tag still belongs to it: writes reach the same string
// as for any other tag of that name.
int32_t link_tag(const StringLookup& lookup, int32_t tagIndex, const char* modbusStr) {
    const int32_t j = lookup.find(modbusStr);
    if (j < 0) return -1;
    ModbusStringRecord& s = g_modbusStrs[j];
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.tagCount >= MAX_TAGS_PER_STRING) {
        Logger::log(Logger::WARN, "Warning: Too many tags for string %s\n", s.Name);
    } else {
        s.tagIndex[s.tagCount++] = tagIndex;
    }
    return j;
}

// Fills tag index under its tag lock; string locks are taken inside it, never the reverse.
void load_tag(const XMLElement* e, int32_t index, TagRecord& t, StringLookup& lookup) {
    clear_tag_record(t);
    std::lock_guard<std::mutex> guard(t.lock);
    const char* modbusStr = read_tag_fields(e, t);
    if (modbusStr == nullptr) return;
    if (std::strcmp(t.ModbusStr, SYSCONFIG_STRING_NAME) == 0) append_sysconfig_record(lookup);
    t.strIndex = link_tag(lookup, index, modbusStr);
}

void load_tags_into(const XMLElement* options, TagSet& tagSet) {
    tagSet.count.store(0);
    const XMLElement* tags = options->FirstChildElement("Tags");
    if (tags == nullptr) {
        Logger::log(Logger::INFO, "No <Tags> section found.\n");
        return;
    }
    StringLookup lookup;
    const int32_t strings = g_strCount.load();
    for (int32_t j = 0; j < strings; ++j) lookup.add(j);
    for (const XMLElement* e = tags->FirstChildElement("Tag"); e != nullptr;
         e = e->NextSiblingElement("Tag")) {
        const int32_t index = tagSet.count.load();
        if (index >= MAX_TAGS) break;
        load_tag(e, index, tagSet.tags[index], lookup);
        tagSet.count.store(index + 1);
    }
    resolve_stat_tags(tagSet, lookup);
}

}  // namespace

void keep_tags_as_failed(TagSet& tagSet) {
    const int32_t count = std::min<int32_t>(tagSet.count.load(), MAX_TAGS);
    tagSet.count.store(0);
    for (int32_t i = 0; i < count; ++i) {
        TagRecord& t = tagSet.tags[i];
        std::lock_guard<std::mutex> guard(t.lock);
        t.status = static_cast<uint8_t>(t.status | READ_FAILURE_BIT);
        t.quality = t.status;
    }
}

int load_tags_from_cfg(const char* path, TagSet& tagSet) {
    Extra_strCount = false;
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    if (!load_config_document(path, document)) {
        keep_tags_as_failed(tagSet);
        return -1;
    }
    const XMLElement* options = document.FirstChildElement("Options");
    if (options == nullptr) {
        Logger::log(Logger::ERROR, "Missing <Options> root\n");
        keep_tags_as_failed(tagSet);
        return -1;
    }
    load_interfaces(options);
    print_interfaces();
    load_modbus_strings(options);
    print_modbus_strings();
    load_tags_into(options, tagSet);
    print_tags_of(tagSet);
    clear_tags_from(tagSet, tagSet.count.load());
    return 0;
}

void load_interfaces(const XMLElement* options) {
    if (options == nullptr) return;
    load_interface_section(options, "serial", INTERFACE_SERIAL, read_serial_interface);
    load_interface_section(options, "tcp", INTERFACE_TCP, read_tcp_interface);
}

void load_modbus_strings(const XMLElement* options) {
    if (options == nullptr) return;
    const XMLElement* section = options->FirstChildElement("modbusStr");
    if (section == nullptr) return;
    for (const XMLElement* e = section->FirstChildElement("str"); e != nullptr;
         e = e->NextSiblingElement("str")) {
        const int32_t index = g_strCount.load();
        if (index >= MAX_MODBUS_STRINGS) return;
        ModbusStringRecord& s = g_modbusStrs[index];
        clear_string_record(s);
        {
            std::lock_guard<std::mutex> guard(s.lock);
            read_string_fields(e, s);
        }
        g_strCount.store(index + 1);
    }
}

void load_tags(const XMLElement* options) {
    if (options == nullptr) return;
    load_tags_into(options, g_tagSet);
}

int get_tag_type(const char* name) {
    if (name == nullptr) return 0;
    for (const TagTypeName& type : kTagTypes) {
        if (std::strcmp(name, type.name) == 0) return type.code;
    }
    return 0;
}
