// The rules of `check`, applied to the tables the driver's loader filled in this process.
// Main thread only; the tables are not shared with any running driver thread here.
#include "check_rules.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>

#include "check_stats.h"
#include "datatype_codes.h"
#include "driver/pace_rules.h"
#include "driver/runtime_tables.h"
#include "read_limits.h"
#include "text_format.h"

namespace host {
namespace {

// Exact, case-sensitive match. It serves both for the Name of a string and for the ModbusStr of a
// tag, which refers to a string by that name.
bool is_link_name(const char* name) {
    return std::strcmp(name, SYSCONFIG_STRING_NAME) == 0;
}

// Chooses between registers and bits wherever a read limit, a tag width or the unit in a message
// depends on it. Whatever does not read registers is treated as coils or inputs.
bool register_string(const ModbusStringRecord& s) {
    return reads_registers(s.FunctionCode);
}

// Addresses above this look like the 1-based "4xxxx" register numbers of a meter's manual.
constexpr unsigned kOneBasedHint = 40000;

// Empty for an ordinary address.
std::string one_based_hint(unsigned address) {
    // The bound itself is still ordinary: 40000 gives an empty text, 40001 the hint. The text
    // starts with the address, so callers put only the attribute's name before it.
    if (address <= kOneBasedHint) return "";
    return format(
        "%u looks like a 1-based register number from a manual: Modbus addresses count from 0 "
        "(register 40001 is address 0, 40010 is 9)",
        address);
}

// Milliseconds one read of the string takes on the wire, as the driver times the line (its real
// speed and framing, the silence after each frame), rounded up.
long long wire_time_ms(const ModbusStringRecord& s, const InterfaceRecord& line) {
    // Adding 999 before the integer division rounds up: 12000 gives 12, 12001 gives 13.
    return (rtu_read_time(line, s).count() + 999) / 1000;
}

// Works on the counts declared in the file, not on the tables: those hold only what the loader
// kept, so a surplus would not show there.
void check_limits(const DeclaredCounts& declared, Findings& out) {
    auto limit = [&](int count, int max, const char* what, const char* extra) {
        if (count > max) {
            out.error(
                format("%d %s declared: the driver keeps the first %d%s and ignores the "
                       "rest without a message",
                       count, what, max, extra));
        } else if (count == max) {
            // Nothing is lost yet at exactly the maximum, hence a warning, but the next entry
            // added would be ignored.
            out.warning(format("the %s table is full (%d of %d)", what, count, max));
        }
    };
    limit(declared.interfaces, MAX_INTERFACES, "interfaces", " (serial ones first)");
    // A full strings table also leaves no room for the link record the loader appends by itself,
    // see appended_link_string.
    limit(declared.strings, MAX_MODBUS_STRINGS, "strings", "");
    limit(declared.tags, MAX_TAGS, "tags", "");
    // The two log settings are judged only when hasDrv is set; otherwise their values are not
    // looked at.
    if (declared.hasDrv && (declared.logLevel < 1 || declared.logLevel > 4)) {
        out.warning(
            format("LogLevel %d is not 1 to 4: the driver logs at INFO", declared.logLevel));
    }
    if (declared.hasDrv && declared.fileLogging != 0 && declared.fileLogging != 1) {
        out.warning(format("FileLogging %d is not 0 or 1: the driver writes no log file",
                           declared.fileLogging));
    }
}

// Judges the block by itself, without its tags. The rules after the first are independent, so one
// block can get several findings.
void check_block(const ModbusStringRecord& s, Findings& out) {
    const char* unit = register_string(s) ? "registers" : "coils or inputs";
    if (s.No == 0) {
        out.error(
            format("string \"%s\": No is 0, so every read asks for nothing and fails", s.Name));
        // The rules below measure the size and the end of a block, and an empty one has neither.
        return;
    }
    const unsigned protocolMax = register_string(s) ? kMaxReadRegisters : kMaxReadBits;
    if (s.No > protocolMax) {
        out.error(
            format("string \"%s\": No=%u %s is over the Modbus limit of %u per read; every "
                   "read fails",
                   s.Name, s.No, unit, protocolMax));
    }
    // Separate from the protocol limit above: a No over both limits gets both errors, as each
    // names a different cause.
    if (s.No > kReadBuffer) {
        out.error(format(
            "string \"%s\": No=%u is over the driver's read buffer of %u entries; the driver "
            "refuses every read of the string, so none of its tags is ever updated",
            s.Name, s.No, kReadBuffer));
    }
    if (s.StartAddr > kOneBasedHint) {
        out.warning(
            format("string \"%s\": StartAddr %s", s.Name, one_based_hint(s.StartAddr).c_str()));
    }
    // The sum is one past the last address, so a block ending exactly at the limit passes. It is
    // taken in 64 bits, as a huge StartAddr could otherwise wrap round to a small sum and go
    // unnoticed.
    if (static_cast<uint64_t>(s.StartAddr) + s.No > kAddressSpace) {
        out.error(
            format("string \"%s\": the block from StartAddr %u with No=%u passes address "
                   "65535",
                   s.Name, s.StartAddr, s.No));
    }
}

// True when the driver reads the block at all: within the protocol's and its buffers' limits.
bool block_readable(const ModbusStringRecord& s) {
    // Keep these limits in step with the errors on No in check_block. The tag and timeout rules
    // stay silent when this is false, relying on check_block to have reported the cause.
    const unsigned protocolMax = register_string(s) ? kMaxReadRegisters : kMaxReadBits;
    return s.No > 0 && s.No <= protocolMax && s.No <= kReadBuffer;
}

void check_string_tags(const ModbusStringRecord& s, Findings& out) {
    // A block the driver never reads has its own error; "outside the block" would miss the cause.
    if (!block_readable(s)) return;
    // Coils and inputs take one address each whatever the DataType says, so it is only looked up
    // for registers.
    const int width = register_string(s) ? datatype_width(s.DataType) : 1;
    const int64_t size = s.No;
    for (int k = 0; k < s.tagCount; ++k) {
        const int handle = s.tagIndex[k];
        const TagRecord& tag = g_tagSet.tags[handle];
        // Signed arithmetic keeps a tag below StartAddr negative; unsigned, it would become a huge
        // offset.
        const int64_t offset = static_cast<int64_t>(tag.Address) - s.StartAddr;
        // The whole value must fit, not just its first register. With StartAddr 100 and No 10, a
        // two-register tag at 108 fits (8 + 2 = 10), while one at 109 is reported (9 + 2 = 11).
        if (offset >= 0 && offset + width <= size) continue;
        const std::string block =
            s.No == 0 ? std::string("empty")
                      : format("%u to %llu", s.StartAddr,
                               static_cast<unsigned long long>(s.StartAddr) + s.No - 1);
        // The hint is added only when the tag's Address looks 1-based and StartAddr does not; if
        // StartAddr does too, check_block has warned about it. The temporary strings behind the
        // c_str() calls live until the whole statement ends, so format can read them.
        out.error(
            format("tag \"%s\" (handle %d): Address %s%s is outside the block of string "
                   "\"%s\" (%s); it is never updated%s",
                   tag.Name, handle, as_written(tag.Address).c_str(),
                   width == 2 ? " (two registers)" : "", s.Name, block.c_str(),
                   s.StartAddr > kOneBasedHint || tag.Address <= kOneBasedHint
                       ? ""
                       : ("; Address " + one_based_hint(tag.Address)).c_str()));
    }
}

// Two tags of a two-register code whose registers overlap: a write to one changes the other.
void check_overlaps(const ModbusStringRecord& s, Findings& out) {
    if (!register_string(s) || datatype_width(s.DataType) != 2) return;
    std::vector<std::pair<unsigned, int>> byAddress;
    for (int k = 0; k < s.tagCount; ++k) {
        // Address comes first in the pair, so sorting puts neighbours side by side, with equal
        // addresses ordered by handle.
        byAddress.emplace_back(g_tagSet.tags[s.tagIndex[k]].Address, s.tagIndex[k]);
    }
    std::sort(byAddress.begin(), byAddress.end());
    for (std::size_t i = 1; i < byAddress.size(); ++i) {
        // Only a distance of exactly 1 is a partial overlap. For addresses 10, 11 and 13, the tags
        // at 10 and 11 are reported, and 11 and 13 are not, since 11 ends at register 12. Tags at
        // the same address share both registers and are not reported here.
        if (byAddress[i].first != byAddress[i - 1].first + 1) continue;
        const TagRecord& a = g_tagSet.tags[byAddress[i - 1].second];
        const TagRecord& b = g_tagSet.tags[byAddress[i].second];
        out.error(format(
            "tags \"%s\" (handle %d, Address %u) and \"%s\" (handle %d, Address %u) overlap: "
            "DataType %u of string \"%s\" spans two registers per tag",
            a.Name, byAddress[i - 1].second, a.Address, b.Name, byAddress[i].second, b.Address,
            s.DataType, s.Name));
    }
}

// appended is the index of the record the loader added by itself, or -1, which equals no index and
// so skips nothing.
void check_strings(int appended, Findings& out) {
    const int count = g_strCount.load();
    for (int i = 0; i < count; ++i) {
        // That record is not in the user's file, so a finding about it would name something the
        // user never wrote.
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
        // Placed after the duplicate check, so a link string declared twice is still reported.
        if (is_link_name(s.Name)) continue;  // never read from a slave
        if (s.Enable == 0) {
            if (s.tagCount > 0) {
                out.warning(format(
                    "string \"%s\" is disabled (Enable 0): %s never read", s.Name,
                    s.tagCount == 1 ? "its tag is"
                                    : ("its " + std::to_string(s.tagCount) + " tags are").c_str()));
            }
            // The remaining rules are about reads and writes of a polled string, so the other
            // settings of a disabled one are not judged until it is enabled.
            continue;
        }
        const InterfaceRecord* link = find_interface_by_name(s.InterfaceName);
        if (link == nullptr) {
            out.error(
                format("string \"%s\": InterfaceName \"%s\" matches no interface; the "
                       "string is never polled",
                       s.Name, s.InterfaceName));
        }
        if (!reads_allowed(s.FunctionCode)) {
            out.error(format("string \"%s\": FunctionCode %s is not 1 to 4; every read fails",
                             s.Name, as_written(s.FunctionCode).c_str()));
            // The block limits, units and tag widths below all follow from the function code, so
            // with an invalid one their findings would mean nothing.
            continue;
        }
        // A string whose interface was not found counts as not TCP, so SlaveID 255 is not let
        // through for it.
        const bool tcp = link != nullptr && link->type == INTERFACE_TCP;
        if (!slave_id_accepted(tcp, s.SlaveID)) {
            out.error(
                format("string \"%s\": the Modbus library refuses SlaveID %s (0 to 247%s); "
                       "the string is skipped on every pass",
                       s.Name, as_written(s.SlaveID).c_str(), tcp ? ", or 255 on TCP" : ""));
        }
        // Needs its own rule because 0 lies within the range the library accepts, so the check
        // above lets it pass.
        if (!tcp && s.SlaveID == 0) {
            out.error(format(
                "string \"%s\": SlaveID 0 on the RTU line \"%s\" is the broadcast address: no "
                "slave ever answers, so every read fails",
                s.Name, s.InterfaceName));
        }
        // The block comes first, so the cause is listed before what follows from it for the tags.
        check_block(s, out);
        check_string_tags(s, out);
        check_overlaps(s, out);
        // The wire time needs a known line with a usable speed, and a block the driver really asks
        // for. Missing interfaces, bad speeds and bad blocks each have their own error.
        if (link != nullptr && !tcp && link->BaudRate > 0 && block_readable(s)) {
            const long long wire = wire_time_ms(s, *link);
            // A timeout equal to the rounded time passes: 49200 microseconds count as 50 ms, so 50
            // is accepted and 49 is warned about.
            if (link->SlaveTimeout < wire) {
                out.warning(format(
                    "string \"%s\": SlaveTimeout %d ms of \"%s\" is shorter than the %lld ms "
                    "the request and its response of %u %s take on the wire at %d baud; reads "
                    "time out",
                    s.Name, link->SlaveTimeout, link->Name, wire, s.No,
                    register_string(s) ? "registers" : "coils or inputs", link->BaudRate));
            }
        }
        // A function code that allows no writes needs no write encoding, so its strings are left
        // out.
        const bool writableFunction = writes_allowed(s.FunctionCode);
        if (writableFunction && s.tagCount > 0 && !datatype_writable(s.DataType)) {
            out.warning(
                format("string \"%s\": DataType code %u has no write encoding; writes to "
                       "its %d tags are refused",
                       s.Name, s.DataType, s.tagCount));
        }
    }
}

// First collects the handles that the strings list, then goes over all tags and, for each one no
// string lists, looks for the reason.
void check_tags(int appended, Findings& out) {
    std::set<int> linked;
    const int strings = g_strCount.load();
    bool linkStringEnabled = false;
    for (int i = 0; i < strings; ++i) {
        const ModbusStringRecord& s = g_modbusStrs[i];
        for (int k = 0; k < s.tagCount; ++k) linked.insert(s.tagIndex[k]);
        // The loader's own record does not count: it is disabled, so it refreshes nothing.
        if (i != appended && is_link_name(s.Name) && s.Enable != 0) linkStringEnabled = true;
    }
    int linkTags = 0;
    const int count = g_tagSet.count.load();
    for (int handle = 0; handle < count; ++handle) {
        const TagRecord& tag = g_tagSet.tags[handle];
        // Counter tags share the Name of what they count, and nobody writes to them.
        for (int other = 0; other < handle && tag.Stat[0] == '\0'; ++other) {
            if (std::strcmp(g_tagSet.tags[other].Name, tag.Name) != 0) continue;
            out.warning(
                format("duplicate tag name \"%s\" (handles %d and %d): a write by name "
                       "reaches only the first",
                       tag.Name, other, handle));
            // Each later tag is reported once, against the lowest handle with its name, which is
            // the one a write by name reaches.
            break;
        }
        if (is_link_name(tag.ModbusStr)) {
            ++linkTags;
            // A link tag finds its interface by its own Name. Counter tags, those with a Stat, are
            // exempt here.
            if (tag.Stat[0] == '\0' && find_interface_by_name(tag.Name) == nullptr) {
                out.error(
                    format("link tag \"%s\" (handle %d) is named like no interface; its "
                           "value never changes",
                           tag.Name, handle));
            }
        }
        // From here on the tag is known to be in no string's list, and exactly one of the errors
        // below says why.
        if (linked.count(handle) != 0) continue;
        if (tag.ModbusStr[0] == '\0') {
            out.error(
                format("tag \"%s\" (handle %d) has no ModbusStr: it is linked to no string, "
                       "never updated, and writes to it are refused",
                       tag.Name, handle));
            // An empty ModbusStr would otherwise go on to the search by name and get a second,
            // less clear error.
            continue;
        }
        int named = -1;
        // Stops at the first string of that name, since tags link only to the first of several.
        for (int i = 0; i < strings && named < 0; ++i) {
            if (std::strcmp(g_modbusStrs[i].Name, tag.ModbusStr) == 0) named = i;
        }
        // The name is right here, so a full list is what kept the tag out; telling the user that
        // no string matches would mislead.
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
    // One error covers all link tags, as they share the one cause and one declared string cures
    // it.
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
    // With 3 declared strings at 0 to 2, the loader's record would be at 3. If nothing was
    // appended, or more strings were declared than the table holds, that index is past the end and
    // must not be read.
    if (index >= g_strCount.load()) return -1;
    return is_link_name(g_modbusStrs[index].Name) ? index : -1;
}

// Call it after the loader has filled the tables. The appended index is worked out first because
// both the string and the tag rules need it; the findings are gathered in the order of the calls,
// from the whole file down to single tags.
std::vector<Finding> check_tables(const DeclaredCounts& declared) {
    Findings out;
    const int appended = appended_link_string(declared);
    check_limits(declared, out);
    check_interfaces(out);
    check_strings(appended, out);
    check_tags(appended, out);
    check_stat_tags(out);
    return out.take();
}

}  // namespace host
