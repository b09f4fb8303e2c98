// Drives the table views of a running driver: first-pass wait, snapshots, redraw pacing.
// Main thread only; the driver's own threads keep running underneath and log to stdout.
#include "live_view.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "stop_signal.h"
#include "table_view.h"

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

bool wait_for_first_pass(IDDriver& driver, const HostConfig& config, int64_t timeoutMs) {
    const int64_t deadline = steady_ms() + timeoutMs;
    for (;;) {
        const bool all = std::all_of(config.tags.begin(), config.tags.end(), [&](const HostTag& t) {
            return !config.is_polled(t) || tag_seen(driver, t);
        });
        if (all) return true;
        if (steady_ms() >= deadline) return false;
        if (!sleep_unless_stopped(kWaitSliceMs)) return false;
    }
}

int show_live_table(const Plugin& plugin, IDDriver& driver, const HostConfig& config,
                    const ViewOptions& options) {
    const bool terminal = isatty(STDOUT_FILENO) == 1 && !options.json;
    const int64_t timeoutMs = first_pass_deadline_ms(config, options);

    if (options.once) {
        const bool complete = wait_for_first_pass(driver, config, timeoutMs);
        if (stop_requested()) return 0;
        const Snapshot snapshot = take_snapshot(driver, config, plugin.now_ms());
        if (options.json) {
            std::printf("%s\n", json_line(snapshot).c_str());
            std::fflush(stdout);
        } else {
            print_table(snapshot, stdout, terminal);
        }
        if (!complete) {
            std::fprintf(stderr, "mbm-host: the first pass did not finish within %lld ms\n",
                         static_cast<long long>(timeoutMs));
        }
        return complete && !output_failed(stdout) ? 0 : 1;
    }

    TerminalScreen screen(stdout);
    const int period = terminal || options.json ? options.refreshMs : kPlainRefreshMs;
    while (!stop_requested()) {
        const Snapshot snapshot = take_snapshot(driver, config, plugin.now_ms());
        if (terminal) {
            screen.draw(snapshot);
        } else if (options.json) {
            std::printf("%s\n", json_line(snapshot).c_str());
            std::fflush(stdout);
        } else {
            print_table(snapshot, stdout, false);
            std::fputc('\n', stdout);
            std::fflush(stdout);
        }
        if (output_failed(stdout)) return 1;
        sleep_unless_stopped(period);
    }
    screen.finish();
    return 0;
}

}  // namespace host
