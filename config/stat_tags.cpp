// Resolution of the Stat attribute of "SYSConfig" tags into a counter code and a target.
// Startup thread only; one tag lock at a time, logging under it (the logger's locks are innermost).
#include "config/stat_tags.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "logging/logger.h"
#include "polling/link_stats.h"

namespace {

void mark_unresolved(TagRecord& t) {
    t.statCode = kUnknownStatCode;
    t.statString = -1;
    t.status = static_cast<uint8_t>(t.status | READ_FAILURE_BIT);
    t.quality = t.status;
}

void resolve(TagRecord& t, const StringLookup& strings) {
    if (t.statCode == kUnknownStatCode) {
        Logger::log(Logger::WARN, "Tag %s: Stat \"%s\" names no counter; the tag reads as failed\n",
                    t.Name, t.Stat);
        mark_unresolved(t);
        return;
    }
    t.statString = -1;
    if (find_interface_by_name(t.Name) != nullptr) return;
    const int32_t j = strings.find(t.Name);
    if (j >= 0 && std::strcmp(t.Name, SYSCONFIG_STRING_NAME) != 0) {
        t.statString = static_cast<int16_t>(j);
        return;
    }
    Logger::log(Logger::WARN,
                "Tag %s: Stat \"%s\" names no interface or string called %s; the tag reads as "
                "failed\n",
                t.Name, t.Stat, t.Name);
    mark_unresolved(t);
}

}  // namespace

void resolve_stat_tags(TagSet& tagSet, const StringLookup& strings) {
    const int32_t count = std::min<int32_t>(tagSet.count.load(), MAX_TAGS);
    for (int32_t i = 0; i < count; ++i) {
        TagRecord& t = tagSet.tags[i];
        std::lock_guard<std::mutex> guard(t.lock);
        if (t.statCode == kNoStatCode) continue;
        if (std::strcmp(t.ModbusStr, SYSCONFIG_STRING_NAME) != 0) continue;
        resolve(t, strings);
    }
}
