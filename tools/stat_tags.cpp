// The run counters of the tool's views: Stat tags added to the private copy, read back, shown.
// Main thread only; the driver sees nothing but a configuration with more tags.
#include "stat_tags.h"

#include <algorithm>

#include "driver/driver_rules.h"
#include "text_format.h"

namespace host {
namespace {

using tinyxml2::XMLElement;

// The section of that name, made at the end of the root when the file has none.
XMLElement* section(tinyxml2::XMLDocument& document, XMLElement* options, const char* name) {
    // A section already in the file is reused, so new children land behind the file's own. A new
    // element belongs to the document and is freed with it.
    XMLElement* found = options->FirstChildElement(name);
    if (found != nullptr) return found;
    return options->InsertEndChild(document.NewElement(name))->ToElement();
}

// The interfaces and served strings whose counters a Stat tag can name: the first of each Name,
// and no string named like an interface (a Stat tag's Name finds the interface first).
std::vector<StatTarget> targets_of(const HostConfig& config) {
    std::vector<StatTarget> targets;
    // Looks at the targets gathered so far. Interfaces are entered before strings, so an interface
    // "line" keeps out a string "line", and a repeated name is entered once.
    const auto known = [&](const std::string& name) {
        return std::any_of(targets.begin(), targets.end(),
                           [&](const StatTarget& t) { return t.name == name; });
    };
    for (const HostInterface& i : config.interfaces) {
        if (!known(i.name)) targets.push_back({i.name, i.name, true, 0});
    }
    for (const HostString& s : config.strings) {
        if (config.is_served(s) && !known(s.name)) {
            targets.push_back({s.name, s.interfaceName, false, 0});
        }
    }
    return targets;
}

// Why counters cannot be added without changing what the file's own tags do; empty when they can.
std::string link_string_obstacle(const HostConfig& config) {
    // With an enabled string of that name nothing needs declaring, so the later checks are
    // skipped.
    const HostString* link = config.find_string(kLinkStringName);
    if (link != nullptr) return link->enable != 0 ? "" : "the file's SYSConfig string is disabled";
    // These tags have no string behind them now. Declaring one for the counters would bring them
    // to life and change what the file does.
    const bool linkTags = std::any_of(config.tags.begin(), config.tags.end(), [](const HostTag& t) {
        return t.modbusStr == kLinkStringName;
    });
    if (linkTags) return "the file's SYSConfig tags name no declared SYSConfig string";
    // Reached only when the string has to be declared, which takes one more place in the table.
    if (config.strings.size() >= static_cast<std::size_t>(MAX_MODBUS_STRINGS)) {
        return "the string table is full";
    }
    return "";
}

std::string ms_text(double ms) {
    return format("%.1f ms", ms);
}

}  // namespace

void add_stat_tags(tinyxml2::XMLDocument& document, HostConfig& config) {
    // Cleared before the early returns, so that a run without counters leaves no handles for
    // read_stats() to read.
    config.statTargets.clear();
    XMLElement* options = document.FirstChildElement("Options");
    if (options == nullptr) return;
    const std::string obstacle = link_string_obstacle(config);
    if (!obstacle.empty()) {
        config.statsNote = "counters not shown: " + obstacle;
        return;
    }
    std::vector<StatTarget> targets = targets_of(config);
    // Only whole groups of counters count as room. If a target had 8 counters, 20 free tags would
    // hold 2 targets and leave 4 tags unused. The min keeps the unsigned subtraction from wrapping
    // when the file has more tags than the table.
    const std::size_t room =
        (MAX_TAGS - std::min<std::size_t>(config.tags.size(), MAX_TAGS)) / kStatCounterCount;
    if (targets.size() > room) {
        config.statsNote = format(
            "counters of %zu interfaces and strings not shown: the tag table "
            "is full",
            targets.size() - room);
        // Strings stand behind the interfaces in the list, so they are dropped first.
        targets.resize(room);
    }
    // Must come before the string is declared, so that a document without targets stays unchanged.
    if (targets.empty()) return;
    if (config.find_string(kLinkStringName) == nullptr) {
        XMLElement* link = document.NewElement("str");
        link->SetAttribute("Name", kLinkStringName);
        link->SetAttribute("Enable", 1);
        section(document, options, "modbusStr")->InsertEndChild(link);
    }
    XMLElement* tags = section(document, options, "Tags");
    // The new tags are appended behind the file's own, so their handles go on from the tag count:
    // with 10 tags in the file the first counter gets handle 10. This holds as long as handles
    // follow the order of the tags. config.tags itself does not grow, so the counters do not
    // appear as rows of the tag table.
    int handle = static_cast<int>(config.tags.size());
    for (StatTarget& target : targets) {
        target.firstHandle = handle;
        // The order of the names fixes the handles: read_stats() reads counter c at firstHandle +
        // c, and StatsRow::of() finds it by its StatCounter value. Names, enum and
        // kStatCounterCount must therefore agree.
        for (const char* counter : kStatCounterNames) {
            XMLElement* tag = document.NewElement("Tag");
            tag->SetAttribute("Name", target.name.c_str());
            tag->SetAttribute("Type", "SYS");
            tag->SetAttribute("ModbusStr", kLinkStringName);
            tag->SetAttribute("Stat", counter);
            tags->InsertEndChild(tag);
            ++handle;
        }
    }
    config.statTargets = targets;
}

bool write_stats_copy(HostConfig& config, TempFile& copy, std::string& error) {
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    if (open_options(document, config.path, error) == nullptr) return false;
    add_stat_tags(document, config);
    tinyxml2::XMLPrinter printer;
    document.Print(&printer);
    const std::size_t slash = config.path.find_last_of('/');
    // The copy keeps the file's own name: "conf/line.xml" gives "line.xml". A path that ends in a
    // slash leaves no name and falls back to "config.xml".
    const std::string name =
        slash == std::string::npos ? config.path : config.path.substr(slash + 1);
    return copy.create("mbm-run", name.empty() ? "config.xml" : name, printer.CStr(), error);
}

// The driver must be running the copy in which add_stat_tags() placed the tags, since the handles
// mean nothing in the plain file.
std::vector<StatsRow> read_stats(IDDriver& driver, const HostConfig& config) {
    std::vector<StatsRow> rows;
    rows.reserve(config.statTargets.size());
    for (const StatTarget& target : config.statTargets) {
        StatsRow row;
        row.target = target;
        row.good = true;
        for (int c = 0; c < kStatCounterCount; ++c) {
            ExternTagData data{};
            const bool read = driver.readTag(target.firstHandle + c, &data) == 0;
            // One bad counter marks the whole row, and later good ones do not clear it. The values
            // are kept either way.
            row.good = row.good && read && data.quality == 0;
            row.value[c] = data.value;
        }
        rows.push_back(row);
    }
    return rows;
}

// Walks all rows once per interface to put its failing strings right below it. table_lines() looks
// for the word "FAILING" to colour these lines, so the two must change together.
std::vector<std::string> stats_lines(const std::vector<StatsRow>& rows) {
    std::vector<std::string> lines;
    for (const StatsRow& i : rows) {
        if (!i.target.isInterface) continue;
        lines.push_back(
            format("stats %s: %.0f requests, %.0f failures, %.0f timeouts, %.0f "
                   "reconnects, response mean %s, max %s",
                   i.target.name.c_str(), i.of(StatCounter::Requests), i.of(StatCounter::Failures),
                   i.of(StatCounter::Timeouts), i.of(StatCounter::Reconnects),
                   ms_text(i.of(StatCounter::MeanResponseMs)).c_str(),
                   ms_text(i.of(StatCounter::MaxResponseMs)).c_str()));
        for (const StatsRow& s : rows) {
            if (s.target.isInterface || s.target.interfaceName != i.target.name || !s.failing()) {
                continue;
            }
            lines.push_back(
                format("  FAILING string %s: %.0f failed transactions in a row "
                       "(this run: %.0f timeouts, %.0f exceptions)",
                       s.target.name.c_str(), s.of(StatCounter::ConsecutiveFailures),
                       s.of(StatCounter::Timeouts), s.of(StatCounter::Exceptions)));
        }
    }
    return lines;
}

// Goes over the strings directly, without grouping by interface, and returns an empty text when
// none fails.
std::string failing_strings_text(const std::vector<StatsRow>& rows) {
    std::string text;
    for (const StatsRow& s : rows) {
        if (s.target.isInterface || !s.failing()) continue;
        text +=
            (text.empty() ? "" : "; ") +
            format("string %s (%s) fails: %.0f failed transactions in a row", s.target.name.c_str(),
                   s.target.interfaceName.c_str(), s.of(StatCounter::ConsecutiveFailures));
    }
    return text;
}

}  // namespace host
