// Reads the configuration file for the host tool's views (names, links, pacing), with tinyxml2.
// Main thread only; it never touches the driver's tables.
#include "host_config.h"

#include <tinyxml2.h>

#include <algorithm>
#include <cstdlib>

#include "datatype_codes.h"
#include "driver/pace_rules.h"
#include "read_limits.h"

namespace host {
namespace {

// A missing attribute and an empty one both come back as an empty string.
std::string text_of(const tinyxml2::XMLElement* element, const char* name) {
    const char* text = element->Attribute(name);
    return text != nullptr ? text : "";
}

// The query leaves value alone when it fails, so a missing or unconvertible attribute gives 0.
int int_of(const tinyxml2::XMLElement* element, const char* name) {
    int value = 0;
    element->QueryIntAttribute(name, &value);
    return value;
}

// The interface's pauses by the driver's own rule: an attribute when given, else the default.
void read_pauses(const tinyxml2::XMLElement* e, HostInterface& record) {
    // Only the pause options are filled in; the driver's rule functions need nothing else from
    // this scratch record.
    InterfaceRecord pace;
    if (e->Attribute("SlavePause") != nullptr) {
        pace.options.SlavePause = int_of(e, "SlavePause");
        // The given bit separates an explicit 0 from a missing attribute, which takes the default.
        pace.options.given |= InterfaceOptions::kSlavePause;
    }
    if (e->Attribute("PassPause") != nullptr) {
        pace.options.PassPause = int_of(e, "PassPause");
        pace.options.given |= InterfaceOptions::kPassPause;
    }
    record.slavePauseMs = slave_pause_ms(pace);
    record.passPauseMs = pass_pause_ms(pace);
}

void read_interfaces(const tinyxml2::XMLElement* section, bool tcp, HostConfig& config) {
    if (section == nullptr) return;
    for (auto* e = section->FirstChildElement("interface"); e != nullptr;
         e = e->NextSiblingElement("interface")) {
        // The limit covers serial and TCP together, since both calls append to the same vector.
        if (static_cast<int>(config.interfaces.size()) == MAX_INTERFACES) return;
        HostInterface record;
        record.name = text_of(e, "Name");
        record.tcp = tcp;
        record.address = tcp ? text_of(e, "IP") + ":" + std::to_string(int_of(e, "Port"))
                             : text_of(e, "COMPort");
        record.slaveTimeoutMs = int_of(e, "SlaveTimeout");
        record.pollDelayMs = int_of(e, "PollDelay");
        read_pauses(e, record);
        config.interfaces.push_back(record);
    }
}

void read_strings(const tinyxml2::XMLElement* section, HostConfig& config) {
    if (section == nullptr) return;
    for (auto* e = section->FirstChildElement("str"); e != nullptr;
         e = e->NextSiblingElement("str")) {
        if (static_cast<int>(config.strings.size()) == MAX_MODBUS_STRINGS) return;
        HostString record;
        record.name = text_of(e, "Name");
        record.slaveId = e->UnsignedAttribute("SlaveID", 0);
        record.functionCode = e->UnsignedAttribute("FunctionCode", 0);
        record.startAddr = e->UnsignedAttribute("StartAddr", 0);
        record.count = e->UnsignedAttribute("No", 0);
        record.interfaceName = text_of(e, "InterfaceName");
        // Keeps the low byte only: DataType 266 becomes 10, and an Enable of 256 becomes 0, which
        // is disabled.
        record.dataType = e->UnsignedAttribute("DataType", 0) & 0xFFu;
        record.enable = e->UnsignedAttribute("Enable", 0) & 0xFFu;
        config.strings.push_back(record);
    }
}

void read_tags(const tinyxml2::XMLElement* section, HostConfig& config) {
    if (section == nullptr) return;
    for (auto* e = section->FirstChildElement("Tag"); e != nullptr;
         e = e->NextSiblingElement("Tag")) {
        if (static_cast<int>(config.tags.size()) == MAX_TAGS) return;
        HostTag record;
        // Taken before the push, so a handle equals the tag's index in tags; resolve_handle()
        // relies on this for numeric input.
        record.handle = static_cast<int>(config.tags.size());
        record.name = text_of(e, "Name");
        record.address = e->UnsignedAttribute("Address", 0);
        record.modbusStr = text_of(e, "ModbusStr");
        record.stat = text_of(e, "Stat");
        config.tags.push_back(record);
    }
}

}  // namespace

// The first of several equal names wins. The pointer goes into the strings vector and is valid
// only until that vector changes.
const HostString* HostConfig::find_string(const std::string& name) const {
    for (const HostString& s : strings) {
        if (s.name == name) return &s;
    }
    return nullptr;
}

const HostInterface* HostConfig::find_interface(const std::string& name) const {
    for (const HostInterface& i : interfaces) {
        if (i.name == name) return &i;
    }
    return nullptr;
}

// The empty check keeps a tag without ModbusStr from matching a string that has no name.
const HostString* HostConfig::string_of(const HostTag& tag) const {
    return tag.modbusStr.empty() ? nullptr : find_string(tag.modbusStr);
}

bool HostConfig::link_tags_refreshed() const {
    // Looks at every string instead of using find_string(), so a later enabled duplicate still
    // counts when the first is disabled.
    return std::any_of(strings.begin(), strings.end(), [](const HostString& s) {
        return s.name == kLinkStringName && s.enable != 0;
    });
}

bool HostConfig::is_served(const HostString& s) const {
    if (s.enable == 0 || s.name == kLinkStringName) return false;
    if (!reads_allowed(s.functionCode)) return false;
    const HostInterface* link = find_interface(s.interfaceName);
    // The accepted SlaveID range depends on the kind of link, so the interface has to be found
    // first.
    return link != nullptr && slave_id_accepted(link->tcp, s.slaveId);
}

bool HostConfig::is_polled(const HostTag& tag) const {
    const HostString* s = string_of(tag);
    if (s == nullptr || !is_served(*s)) return false;
    // Strings the driver refuses to read as configured, and tags outside the block, may never
    // change; `check` reports them, the views do not wait for them.
    const bool registers = reads_registers(s->functionCode);
    if (s->count == 0 || s->count > read_limit(s->functionCode)) return false;
    // Signed 64-bit arithmetic makes an address below the block negative instead of wrapping to a
    // huge offset.
    const int64_t offset = static_cast<int64_t>(tag.address) - s->startAddr;
    // A coil or discrete input takes one place whatever its DataType says.
    const int64_t width = registers ? datatype_width(s->dataType) : 1;
    // The whole value must fit: with count 6 and width 2, offset 4 passes and offset 5 does not.
    return offset >= 0 && offset + width <= s->count;
}

int HostConfig::resolve_handle(const std::string& text) const {
    if (text.empty()) return -1;
    char* end = nullptr;
    const long number = std::strtol(text.c_str(), &end, 10);
    // Text that is entirely a number is only ever a handle: out of range gives -1 without trying
    // the names, so a tag named "12" cannot be reached by name. Something like "7a" falls through
    // to the name search.
    if (*end == '\0') return number >= 0 && number < static_cast<long>(tags.size()) ? number : -1;
    for (const HostTag& tag : tags) {
        if (tag.name == text) return tag.handle;
    }
    return -1;
}

// With a timeout of 500, three enabled strings and no pauses or delay, a pass is 500 + 3 * 500 =
// 2000 ms. Without interfaces the result is 0.
int64_t HostConfig::slowest_pass_ms() const {
    int64_t slowest = 0;
    for (const HostInterface& i : interfaces) {
        // The connect, then per served string: the pause, one request bounded by the timeout,
        // the poll delay; then the pause between passes.
        int64_t pass = std::max(i.slaveTimeoutMs, 0) + i.passPauseMs;
        for (const HostString& s : strings) {
            if (s.enable == 0 || s.interfaceName != i.name) continue;
            // Negative timeouts and delays count as 0, so they cannot shorten the estimate.
            pass += i.slavePauseMs + std::max(i.slaveTimeoutMs, 0) + std::max(i.pollDelayMs, 0);
        }
        slowest = std::max(slowest, pass);
    }
    return slowest;
}

// The returned element belongs to document, which the caller must keep alive while using it.
const tinyxml2::XMLElement* open_options(tinyxml2::XMLDocument& document, const std::string& path,
                                         std::string& error) {
    if (document.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS) {
        const char* detail = document.ErrorStr();
        error = "cannot read " + path + ": " + (detail != nullptr ? detail : "unknown error");
        return nullptr;
    }
    const tinyxml2::XMLElement* options = document.FirstChildElement("Options");
    if (options == nullptr) error = path + " has no <Options> root element";
    return options;
}

bool read_host_config(const std::string& path, HostConfig& config, std::string& error) {
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    const tinyxml2::XMLElement* options = open_options(document, path, error);
    if (options == nullptr) return false;
    // Cleared only once the file has parsed, so a failed read leaves the caller's config as it
    // was.
    config = HostConfig{};
    config.path = path;
    if (const auto* drv = options->FirstChildElement("Drv")) {
        const char* level = drv->Attribute("LogLevel");
        config.logLevel = level != nullptr ? std::atoi(level) : 0;
    }
    // Serial goes first because the order decides who fits under the shared limit: with 10 places,
    // 7 serial interfaces leave room for 3 TCP ones.
    read_interfaces(options->FirstChildElement("serial"), false, config);
    read_interfaces(options->FirstChildElement("tcp"), true, config);
    read_strings(options->FirstChildElement("modbusStr"), config);
    read_tags(options->FirstChildElement("Tags"), config);
    return true;
}

}  // namespace host
