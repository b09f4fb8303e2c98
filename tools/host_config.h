// The host tool's own reading of a configuration file (tinyxml2, not the driver's loader): tags,
// strings and interfaces to label and pace its views. Main thread; of the driver, the pause values.
#pragma once

#include <tinyxml2.h>

#include <cstdint>
#include <string>
#include <vector>

namespace host {

constexpr const char* kLinkStringName = "SYSConfig";

struct HostInterface {
    std::string name;
    bool tcp = false;
    std::string address;  // "IP:Port" or the serial device
    int slaveTimeoutMs = 0;
    int pollDelayMs = 0;
    int64_t slavePauseMs = 0;  // as the driver takes SlavePause and PassPause, defaults included
    int64_t passPauseMs = 0;
};

struct HostString {
    std::string name;
    unsigned slaveId = 0;
    unsigned functionCode = 0;
    unsigned startAddr = 0;
    unsigned count = 0;
    std::string interfaceName;
    unsigned dataType = 0;
    unsigned enable = 0;
};

struct HostTag {
    int handle = 0;
    std::string name;
    unsigned address = 0;
    std::string modbusStr;
    std::string stat;  // the Stat attribute: a counter tag, not a link tag, when not empty
};

// An interface or string whose counters the tool added to its private copy of the file: one tag
// per counter, in counter order, from firstHandle.
struct StatTarget {
    std::string name;
    std::string interfaceName;  // the string's interface; the interface's own name
    bool isInterface = false;
    int firstHandle = 0;
};

struct HostConfig {
    std::string path;
    int logLevel = 0;
    std::vector<HostInterface> interfaces;
    std::vector<HostString> strings;
    std::vector<HostTag> tags;
    std::vector<StatTarget> statTargets;  // filled by add_stat_tags (stat_tags.h)
    std::string statsNote;                // why no counters are shown, when none are

    const HostString* find_string(const std::string& name) const;
    const HostInterface* find_interface(const std::string& name) const;
    // The string the driver links the tag to (the first of its name), or null.
    const HostString* string_of(const HostTag& tag) const;
    // True when some string of the file named "SYSConfig" is enabled: only then do the link
    // tags change.
    bool link_tags_refreshed() const;
    // True when a poll thread visits the string and sends its queued writes: enabled, not the
    // link string, a function code the driver reads, a known interface, a SlaveID it can address.
    bool is_served(const HostString& s) const;
    // True for tags the first pass updates: inside the block of an enabled string that the
    // driver can read, on a known interface.
    bool is_polled(const HostTag& tag) const;
    bool is_link_tag(const HostTag& tag) const {
        return tag.modbusStr == kLinkStringName && tag.stat.empty();
    }
    // A link tag whose value the poll threads set: an enabled "SYSConfig" string and an interface
    // of the tag's name.
    bool is_refreshed_link_tag(const HostTag& tag) const {
        return is_link_tag(tag) && link_tags_refreshed() && find_interface(tag.name) != nullptr;
    }
    // Resolves a handle given as a number or as a tag name; -1 when there is none.
    int resolve_handle(const std::string& text) const;
    // Longest time one pass of the slowest interface may take, for the views' deadlines.
    int64_t slowest_pass_ms() const;
};

// Parses the file as the driver does and returns its Options root; null with a message in error
// when the file cannot be parsed or has no Options root.
const tinyxml2::XMLElement* open_options(tinyxml2::XMLDocument& document, const std::string& path,
                                         std::string& error);

// Reads the file with the driver's limits (10 interfaces, serial first; 100 strings; 4000 tags).
// false with a message in error when the file cannot be parsed or has no Options root.
bool read_host_config(const std::string& path, HostConfig& config, std::string& error);

}  // namespace host
