// The rules of `check`, applied to the tables the driver's loader filled in this process.
// Main thread only; the tables are not shared with any running driver thread here.
#include "check_rules.h"

#include <cstdio>
#include <cstring>
#include <set>

#include "datatype_codes.h"
#include "driver/runtime_tables.h"
#include "read_limits.h"
#include "text_format.h"

namespace host {
namespace {

class Findings {
  public:
    void error(std::string text) { all_.push_back({true, std::move(text)}); }
    void warning(std::string text) { all_.push_back({false, std::move(text)}); }
    std::vector<Finding> take() { return std::move(all_); }

  private:
    std::vector<Finding> all_;
};

bool is_link_name(const char* name) {
    return std::strcmp(name, SYSCONFIG_STRING_NAME) == 0;
}

bool register_string(const ModbusStringRecord& s) {
    return s.FunctionCode == 3 || s.FunctionCode == 4;
}

void check_limits(const DeclaredCounts& declared, Findings& out) {
    auto limit = [&](int count, int max, const char* what, const char* extra) {
        if (count > max) {
            out.error(
                format("%d %s declared: the driver keeps the first %d%s and ignores the "
                       "rest without a message",
                       count, what, max, extra));
        } else if (count == max) {
            out.warning(format("the %s table is full (%d of %d)", what, count, max));
        }
    };
    limit(declared.interfaces, MAX_INTERFACES, "interfaces", " (serial ones first)");
    limit(declared.strings, MAX_MODBUS_STRINGS, "strings", "");
    limit(declared.tags, MAX_TAGS, "tags", "");
    if (declared.hasDrv && (declared.logLevel < 1 || declared.logLevel > 4)) {
        out.warning(
            format("LogLevel %d is not 1 to 4: the driver logs at INFO", declared.logLevel));
    }
}

void check_interfaces(Findings& out) {
    const int count = g_interfaceCount.load();
    for (int i = 0; i < count; ++i) {
        const InterfaceRecord& r = g_interfaces[i];
        for (int j = 0; j < i; ++j) {
            if (std::strcmp(g_interfaces[j].Name, r.Name) == 0) {
                out.error(
                    format("duplicate interface name \"%s\" (interfaces %d and %d): strings "
                           "and link tags only ever reach the first",
                           r.Name, j, i));
                break;
            }
        }
        if (r.Name[0] == '\0') out.error(format("interface %d has no Name", i));
        if (r.type == INTERFACE_TCP) {
            if (r.IP[0] == '\0') out.error(format("interface %d \"%s\" has no IP", i, r.Name));
            if (r.Port <= 0 || r.Port > 65535) {
                out.error(
                    format("interface %d \"%s\": Port %d is not 1 to 65535", i, r.Name, r.Port));
            }
        } else {
            if (r.COMPort[0] == '\0') {
                out.error(format("interface %d \"%s\" has no COMPort", i, r.Name));
            }
            if (r.BaudRate <= 0) {
                out.error(format("interface %d \"%s\": BaudRate %d is not a line speed", i, r.Name,
                                 r.BaudRate));
            }
            if (r.ParityBit != 'N' && r.ParityBit != 'E' && r.ParityBit != 'O') {
                out.error(
                    format("interface %d \"%s\": ParityBit '%c' is not N, E or O; the serial "
                           "context cannot be created",
                           i, r.Name, r.ParityBit));
            }
        }
    }
}

void check_block(const ModbusStringRecord& s, Findings& out) {
    const char* unit = register_string(s) ? "registers" : "coils or inputs";
    if (s.No == 0) {
        out.error(
            format("string \"%s\": No is 0, so every read asks for nothing and fails", s.Name));
        return;
    }
    const unsigned protocolMax = register_string(s) ? kMaxReadRegisters : kMaxReadBits;
    if (s.No > protocolMax) {
        out.error(
            format("string \"%s\": No=%u %s is over the Modbus limit of %u per read; every "
                   "read fails",
                   s.Name, s.No, unit, protocolMax));
    }
    if (s.No > kReadBuffer) {
        out.error(format("string \"%s\": No=%u is over the driver's read buffer of %u entries",
                         s.Name, s.No, kReadBuffer));
    }
    if (static_cast<uint64_t>(s.StartAddr) + s.No > kAddressSpace) {
        out.error(
            format("string \"%s\": the block from StartAddr %u with No=%u passes address "
                   "65535",
                   s.Name, s.StartAddr, s.No));
    }
}

void check_string_tags(const ModbusStringRecord& s, Findings& out) {
    const int width = register_string(s) ? datatype_width(s.DataType) : 1;
    const int64_t size = s.No < kReadBuffer ? s.No : kReadBuffer;
    for (int k = 0; k < s.tagCount; ++k) {
        const int handle = s.tagIndex[k];
        const TagRecord& tag = g_tagSet.tags[handle];
        const int64_t offset = static_cast<int64_t>(tag.Address) - s.StartAddr;
        if (offset >= 0 && offset + width <= size) continue;
        const std::string block =
            s.No == 0 ? std::string("empty")
                      : format("%u to %llu", s.StartAddr,
                               static_cast<unsigned long long>(s.StartAddr) + s.No - 1);
        out.error(
            format("tag \"%s\" (handle %d): Address %u%s is outside the block of string "
                   "\"%s\" (%s); it is never updated",
                   tag.Name, handle, tag.Address, width == 2 ? " (two registers)" : "", s.Name,
                   block.c_str()));
    }
}

void check_strings(int appended, Findings& out) {
    const int count = g_strCount.load();
    for (int i = 0; i < count; ++i) {
        if (i == appended) continue;
        const ModbusStringRecord& s = g_modbusStrs[i];
        for (int j = 0; j < i; ++j) {
            if (j != appended && std::strcmp(g_modbusStrs[j].Name, s.Name) == 0) {
                out.error(
                    format("duplicate string name \"%s\" (strings %d and %d): tags link "
                           "only to the first, the second gets none",
                           s.Name, j, i));
                break;
            }
        }
        if (is_link_name(s.Name)) continue;  // never read from a slave
        if (s.Enable == 0) {
            if (s.tagCount > 0) {
                out.warning(format(
                    "string \"%s\" is disabled (Enable 0): %s never read", s.Name,
                    s.tagCount == 1 ? "its tag is"
                                    : ("its " + std::to_string(s.tagCount) + " tags are").c_str()));
            }
            continue;
        }
        const InterfaceRecord* link = find_interface_by_name(s.InterfaceName);
        if (link == nullptr) {
            out.error(
                format("string \"%s\": InterfaceName \"%s\" matches no interface; the "
                       "string is never polled",
                       s.Name, s.InterfaceName));
        }
        if (s.FunctionCode < 1 || s.FunctionCode > 4) {
            out.error(format("string \"%s\": FunctionCode %u is not 1 to 4; every read fails",
                             s.Name, s.FunctionCode));
            continue;
        }
        const bool tcp = link != nullptr && link->type == INTERFACE_TCP;
        if (!slave_id_accepted(s.SlaveID, tcp)) {
            out.error(
                format("string \"%s\": the Modbus library refuses SlaveID %u (0 to 247%s); "
                       "the string is skipped on every pass",
                       s.Name, s.SlaveID, tcp ? ", or 255 on TCP" : ""));
        }
        check_block(s, out);
        check_string_tags(s, out);
        const bool writableFunction = s.FunctionCode == 1 || s.FunctionCode == 3;
        if (writableFunction && s.tagCount > 0 && !datatype_writable(s.DataType)) {
            out.warning(
                format("string \"%s\": DataType code %u has no write encoding; writes to "
                       "its %d tags are refused",
                       s.Name, s.DataType, s.tagCount));
        }
    }
}

void check_tags(int appended, Findings& out) {
    std::set<int> linked;
    const int strings = g_strCount.load();
    bool linkStringEnabled = false;
    for (int i = 0; i < strings; ++i) {
        const ModbusStringRecord& s = g_modbusStrs[i];
        for (int k = 0; k < s.tagCount; ++k) linked.insert(s.tagIndex[k]);
        if (i != appended && is_link_name(s.Name) && s.Enable != 0) linkStringEnabled = true;
    }
    int linkTags = 0;
    const int count = g_tagSet.count.load();
    for (int handle = 0; handle < count; ++handle) {
        const TagRecord& tag = g_tagSet.tags[handle];
        if (is_link_name(tag.ModbusStr)) {
            ++linkTags;
            if (find_interface_by_name(tag.Name) == nullptr) {
                out.error(
                    format("link tag \"%s\" (handle %d) is named like no interface; its "
                           "value never changes",
                           tag.Name, handle));
            }
        }
        if (linked.count(handle) != 0) continue;
        if (tag.ModbusStr[0] == '\0') {
            out.error(
                format("tag \"%s\" (handle %d) has no ModbusStr: it is linked to no string, "
                       "never updated, and writes to it are refused",
                       tag.Name, handle));
            continue;
        }
        int named = -1;
        for (int i = 0; i < strings && named < 0; ++i) {
            if (std::strcmp(g_modbusStrs[i].Name, tag.ModbusStr) == 0) named = i;
        }
        if (named >= 0 && g_modbusStrs[named].tagCount >= MAX_TAGS_PER_STRING) {
            out.error(
                format("tag \"%s\" (handle %d): string \"%s\" already lists %d tags; the "
                       "tag is loaded but linked to no string and never updated",
                       tag.Name, handle, tag.ModbusStr, MAX_TAGS_PER_STRING));
        } else {
            out.error(
                format("tag \"%s\" (handle %d): ModbusStr \"%s\" matches no string; it is "
                       "linked to no string, never updated, and writes to it are refused",
                       tag.Name, handle, tag.ModbusStr));
        }
    }
    if (linkTags > 0 && !linkStringEnabled) {
        out.error(
            format("%d \"SYSConfig\" tag%s, but no enabled \"SYSConfig\" string: their link "
                   "state never refreshes (the record the loader appends by itself is "
                   "disabled). Declare one in <modbusStr>: "
                   "<str Name=\"SYSConfig\" Enable=\"1\"/>",
                   linkTags, linkTags == 1 ? "" : "s"));
    }
}

}  // namespace

int appended_link_string(const DeclaredCounts& declared) {
    // The loader appends its record after every string of the file, and only below the limit.
    const int index = declared.strings;
    if (index >= g_strCount.load()) return -1;
    return is_link_name(g_modbusStrs[index].Name) ? index : -1;
}

std::vector<Finding> check_tables(const DeclaredCounts& declared) {
    Findings out;
    const int appended = appended_link_string(declared);
    check_limits(declared, out);
    check_interfaces(out);
    check_strings(appended, out);
    check_tags(appended, out);
    return out.take();
}

}  // namespace host
