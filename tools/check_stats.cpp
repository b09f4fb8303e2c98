// The `check` rules about counter tags, on the tag records the driver's loader filled.
// Main thread only; the tables are not shared with any running driver thread here.
#include "check_stats.h"

#include <cstring>
#include <string>
#include <vector>

#include "config_schema.h"
#include "driver/runtime_tables.h"
#include "driver/stat_counters.h"
#include "text_format.h"

namespace host {
namespace {

std::string known_counters() {
    std::string text;
    // The separator goes in front of every name but the first, because text is empty only on the
    // first turn; two names a and b give "a, b" with no trailing comma.
    for (const char* name : kStatCounterNames)
        text += (text.empty() ? "" : ", ") + std::string(name);
    return text;
}

std::string unknown_counter_text(const TagRecord& tag, int handle) {
    const std::vector<std::string> names(std::begin(kStatCounterNames),
                                         std::end(kStatCounterNames));
    const std::string closest = closest_name(tag.Stat, names);
    std::string text =
        format("tag \"%s\" (handle %d): Stat \"%s\" names no counter", tag.Name, handle, tag.Stat);
    // An empty result from closest_name means no counter is near enough to suggest, so the hint is
    // left out and the full list alone has to help.
    if (!closest.empty()) text += format(" (did you mean \"%s\"?)", closest.c_str());
    return text + "; it reads as failed. The counters: " + known_counters();
}

}  // namespace

void check_stat_tags(Findings& out) {
    const int count = g_tagSet.count.load();
    // The index doubles as the handle printed in the findings. MAX_TAGS bounds the loop as well as
    // count, so it cannot run past the table.
    for (int handle = 0; handle < count && handle < MAX_TAGS; ++handle) {
        const TagRecord& tag = g_tagSet.tags[handle];
        if (tag.statCode == kNoStatCode) continue;
        if (std::strcmp(tag.ModbusStr, SYSCONFIG_STRING_NAME) != 0) {
            out.warning(
                format("tag \"%s\" (handle %d): Stat counts only on a \"SYSConfig\" tag; "
                       "this one is read from string \"%s\" like any other",
                       tag.Name, handle, tag.ModbusStr));
            continue;
        }
        if (tag.statCode != kUnknownStatCode) continue;
        // kUnknownStatCode has two causes, and looking the Stat text up again tells them apart: if
        // the name itself has no code, the counter is misspelled; if it has one, the tag's Name is
        // what matched no interface or string.
        if (stat_code_of(tag.Stat) == kUnknownStatCode) {
            out.error(unknown_counter_text(tag, handle));
        } else {
            out.error(
                format("tag \"%s\" (handle %d): Stat \"%s\" needs an interface or a string "
                       "named \"%s\", and there is none; it reads as failed",
                       tag.Name, handle, tag.Stat, tag.Name));
        }
    }
}

}  // namespace host
