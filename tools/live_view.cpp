// Drives the table views of a running driver: first-pass wait, snapshots, redraw pacing.
// Main thread only; the driver's own threads keep running underneath and log to standard output
// (standard error with --json).
#include "live_view.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "stop_signal.h"
#include "table_view.h"
#include "text_format.h"

namespace host {
namespace {

constexpr int kWaitSliceMs = 50;
constexpr int64_t kMinFirstPassMs = 3000;
constexpr int64_t kMaxFirstPassMs = 60000;
constexpr int kPlainRefreshMs = 1000;

int64_t steady_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

bool tag_seen(IDDriver& driver, const HostTag& tag) {
    ExternTagData data{};
    if (driver.readTag(tag.handle, &data) != 0) return true;  // nothing will ever change
    return data.timestamp != 0 || data.quality != 0;
}

bool output_failed(std::FILE* out) {
    return std::ferror(out) != 0;
}

}  // namespace

bool read_timeout_option(const Args& args, ViewOptions& options, std::string& error) {
    const std::string text = args.option("--timeout");
    if (text.empty()) return true;
    long seconds = 0;
    if (!parse_long(text, 1, 3600, seconds)) {
        error = "--timeout takes a number of seconds from 1 to 3600";
        return false;
    }
    options.firstPassTimeoutMs = seconds * 1000;
    return true;
}

int64_t first_pass_deadline_ms(const HostConfig& config, const ViewOptions& options) {
    if (options.firstPassTimeoutMs > 0) return options.firstPassTimeoutMs;
    return std::clamp<int64_t>(2 * config.slowest_pass_ms() + 1000, kMinFirstPassMs,
                               kMaxFirstPassMs);
}

namespace {

bool all_polled_seen(IDDriver& driver, const HostConfig& config) {
    return std::all_of(config.tags.begin(), config.tags.end(), [&](const HostTag& t) {
        return !config.is_polled(t) || tag_seen(driver, t);
    });
}

// Link tags carry no timestamp: a poll thread sets their value once a pass, where the
// "SYSConfig" string stands in the table. Settled when every one shows up, or when a polled tag
// was read again (its thread went over the whole table once more, the "SYSConfig" string too).
bool links_settled(IDDriver& driver, const HostConfig& config,
                   const std::vector<int64_t>& firstStamps) {
    bool allUp = true;
    for (const HostTag& tag : config.tags) {
        if (!config.is_refreshed_link_tag(tag)) continue;
        ExternTagData data{};
        allUp = allUp && driver.readTag(tag.handle, &data) == 0 && data.value != 0.0;
    }
    if (allUp) return true;
    for (std::size_t i = 0; i < config.tags.size(); ++i) {
        if (!config.is_polled(config.tags[i])) continue;
        ExternTagData data{};
        driver.readTag(config.tags[i].handle, &data);
        if (data.timestamp != 0 && data.timestamp != firstStamps[i]) return true;
    }
    return false;
}

}  // namespace

bool wait_for_first_pass(IDDriver& driver, const HostConfig& config, int64_t timeoutMs) {
    const int64_t deadline = steady_ms() + timeoutMs;
    while (!all_polled_seen(driver, config)) {
        if (steady_ms() >= deadline) return false;
        if (!sleep_unless_stopped(kWaitSliceMs)) return false;
    }
    std::vector<int64_t> firstStamps(config.tags.size(), 0);
    for (std::size_t i = 0; i < config.tags.size(); ++i) {
        ExternTagData data{};
        driver.readTag(config.tags[i].handle, &data);
        firstStamps[i] = data.timestamp;
    }
    // A line whose strings all fail updates no timestamp: one more pass of the slowest interface
    // is the most a refresh of the link tags can take.
    const int64_t linksDeadline = std::min(deadline, steady_ms() + config.slowest_pass_ms());
    while (!links_settled(driver, config, firstStamps)) {
        if (steady_ms() >= linksDeadline) return steady_ms() < deadline;
        if (!sleep_unless_stopped(kWaitSliceMs)) return false;
    }
    return true;
}

namespace {

// What --once holds against the snapshot: every polled tag good, every refreshed link up.
std::string snapshot_faults(const Snapshot& snapshot, const HostConfig& config) {
    int badTags = 0, downLinks = 0;
    for (std::size_t i = 0; i < snapshot.tags.size() && i < config.tags.size(); ++i) {
        const TagRow& row = snapshot.tags[i];
        if (config.is_polled(config.tags[i]) && (!row.readOk || row.data.quality != 0)) ++badTags;
    }
    for (const LinkRow& link : snapshot.links) {
        if (link.note.empty() && !link.up) ++downLinks;
    }
    std::string text;
    if (badTags > 0) text = format("%d polled tag%s bad", badTags, badTags == 1 ? " is" : "s are");
    if (downLinks > 0) {
        text += (text.empty() ? "" : ", ") +
                format("%d link%s down", downLinks, downLinks == 1 ? " is" : "s are");
    }
    const std::string failing = failing_strings_text(snapshot.stats);
    if (!text.empty() && !failing.empty()) text += " (" + failing + ")";
    return text;
}

int show_once(const Plugin& plugin, IDDriver& driver, const HostConfig& config,
              const ViewOptions& options, bool terminal) {
    const int64_t timeoutMs = first_pass_deadline_ms(config, options);
    const bool complete = wait_for_first_pass(driver, config, timeoutMs);
    if (stop_requested()) return 1;  // interrupted before its snapshot: nothing was shown
    const Snapshot snapshot = take_snapshot(driver, config, plugin.now_ms());
    if (options.json) {
        std::fprintf(options.out, "%s\n", json_line(snapshot).c_str());
        std::fflush(options.out);
    } else {
        print_table(snapshot, options.out, terminal);
    }
    if (!complete) {
        std::fprintf(stderr, "mbm-host: the first pass did not finish within %lld ms\n",
                     static_cast<long long>(timeoutMs));
        return 1;
    }
    const std::string faults = snapshot_faults(snapshot, config);
    if (!faults.empty()) std::fprintf(stderr, "mbm-host: %s\n", faults.c_str());
    return faults.empty() && !output_failed(options.out) ? 0 : 1;
}

}  // namespace

int show_live_table(const Plugin& plugin, IDDriver& driver, const HostConfig& config,
                    const ViewOptions& options) {
    const bool terminal = isatty(fileno(options.out)) == 1 && !options.json;
    if (options.once) return show_once(plugin, driver, config, options, terminal);

    TerminalScreen screen(options.out);
    const int period = terminal || options.json ? options.refreshMs : kPlainRefreshMs;
    while (!stop_requested()) {
        const Snapshot snapshot = take_snapshot(driver, config, plugin.now_ms());
        if (terminal) {
            screen.draw(snapshot);
        } else if (options.json) {
            std::fprintf(options.out, "%s\n", json_line(snapshot).c_str());
            std::fflush(options.out);
        } else {
            print_table(snapshot, options.out, false);
            std::fputc('\n', options.out);
            std::fflush(options.out);
        }
        if (output_failed(options.out)) return 1;
        sleep_unless_stopped(period);
    }
    screen.finish();
    return 0;
}

}  // namespace host
