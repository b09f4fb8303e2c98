// `mbm-host run CONFIG [--once] [--json]`: the live table of a real configuration.
// Main thread only; the driver's threads run underneath until Ctrl-C or the single snapshot.
#include <cstdio>

#include "cli.h"
#include "commands.h"
#include "host_config.h"
#include "live_view.h"
#include "machine_output.h"
#include "plugin_loader.h"
#include "stat_tags.h"
#include "temp_file.h"

namespace host {
namespace {

constexpr const char* kHelp =
    "Usage: mbm-host run CONFIG [--once] [--json] [--timeout SECONDS] [--plugin PATH]\n"
    "\n"
    "Starts the driver on CONFIG and shows every tag: handle, name, value, quality (good, or\n"
    "bad with its bits), age of the timestamp, and the link state of the interfaces named by\n"
    "\"SYSConfig\" tags; above them, the run's counters of each interface and the strings\n"
    "that fail (the driver runs on a temporary copy of CONFIG with Stat tags for them added\n"
    "behind the file's own). Redrawn in place on a terminal, plain snapshots when piped. Ctrl-C\n"
    "stops the driver.\n"
    "\n"
    "  --once          print one snapshot after the first pass (link tags included) and exit\n"
    "  --json          one JSON object per snapshot and line on standard output; the driver's\n"
    "                  own output goes to standard error\n"
    "  --timeout S     longest wait for the first pass (default: from the configuration)\n"
    "  --plugin PATH   the plug-in to load (default: $MBM_PLUGIN, else this build's)\n"
    "\n"
    "Exit status: 0 success; 1 when the configuration or the plug-in cannot be loaded, or with\n"
    "--once when the first pass did not finish in time, a polled tag is bad or a link is down;\n"
    "2 bad arguments.\n";

}  // namespace

int cmd_run(int argc, char** argv) {
    Args args;
    std::string error;
    if (!parse_args(argc, argv, {"--once", "--json"}, {"--timeout", "--plugin"}, args, error)) {
        return usage_error("run", error);
    }
    if (args.has("--help")) {
        std::fputs(kHelp, stdout);
        return kExitOk;
    }
    if (args.positional.size() != 1) return usage_error("run", "expects one CONFIG file");
    ViewOptions view;
    view.once = args.has("--once");
    view.json = args.has("--json");
    if (!read_timeout_option(args, view, error)) return usage_error("run", error);

    HostConfig config;
    if (!read_host_config(args.positional[0], config, error)) return failure("run", error);
    // The driver runs on a private copy with the counters' tags added behind the file's own.
    TempFile withStats;
    if (!write_stats_copy(config, withStats, error)) return failure("run", error);
    auto plugin = Plugin::open(plugin_path(args.option("--plugin")), error);
    if (!plugin) return failure("run", error);
    const MachineOutput output(view.json);  // outlives the run: its stop lines go to stderr too
    view.out = output.out();
    DriverRun run(*plugin, withStats.file());
    if (!run.ok()) return failure("run", "the plug-in's create() returned no driver");
    return show_live_table(*plugin, run.driver(), config, view);
}

}  // namespace host
