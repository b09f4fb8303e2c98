// The run counters the tool shows: Stat tags it adds to its private copy of a configuration, read
// back through readTag like any tag, and their plain and JSON forms. Main thread only.
#pragma once

#include <tinyxml2.h>

#include <string>
#include <vector>

#include "IDDriver.h"
#include "driver/stat_counters.h"
#include "host_config.h"
#include "temp_file.h"

namespace host {

// Adds behind the file's own tags one "SYSConfig" tag per counter for every interface and every
// served string (declaring an enabled "SYSConfig" string at the end when the file has none), and
// records the new handles in config.statTargets. The file's own handles and link tags stay as they
// are: when its "SYSConfig" string is disabled, or the tag table has no room, nothing is added and
// config.statsNote says why.
void add_stat_tags(tinyxml2::XMLDocument& document, HostConfig& config);

// Writes the private copy of config.path with the counters' tags added into copy, whose folder
// goes with it; false with the reason in error when the file cannot be read or the copy written.
bool write_stats_copy(HostConfig& config, TempFile& copy, std::string& error);

// The counters of one interface or string as the driver last published them.
struct StatsRow {
    StatTarget target;
    bool good = false;  // every counter tag read with quality 0
    double value[kStatCounterCount] = {};

    double of(StatCounter counter) const { return value[static_cast<int>(counter)]; }
    // Its reads fail now: failures in a row since the latest correct answer.
    bool failing() const { return of(StatCounter::ConsecutiveFailures) > 0; }
};

std::vector<StatsRow> read_stats(IDDriver& driver, const HostConfig& config);

// One line per interface (requests, failures, timeouts, reconnects, mean and max response time),
// followed by one line per failing string of it.
std::vector<std::string> stats_lines(const std::vector<StatsRow>& rows);
// "string s0 (line) fails: 7 failed transactions in a row" for each failing string, joined.
std::string failing_strings_text(const std::vector<StatsRow>& rows);

}  // namespace host
