// `mbm-host demo`: built-in slave, matching configuration in a temporary folder, live table.
// Main thread shows the table; a serving and a value thread run the slave, joined before cleanup.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "cli.h"
#include "commands.h"
#include "demo.h"
#include "host_config.h"
#include "live_view.h"
#include "machine_output.h"
#include "plugin_loader.h"
#include "sim_slave.h"
#include "stat_tags.h"
#include "stop_signal.h"
#include "temp_file.h"

namespace host {
namespace {

constexpr const char* kHelp =
    "Usage: mbm-host demo [--once] [--json] [--plugin PATH]\n"
    "\n"
    "Starts a simulated Modbus TCP slave on 127.0.0.1 (a counter, 32-bit and float meter\n"
    "readings in several byte orders, coils, all changing), writes a matching configuration to\n"
    "a temporary folder, starts the driver on it and shows the live table of every tag until\n"
    "Ctrl-C. This is also what mbm-host does without a command.\n"
    "\n"
    "  --once          print one snapshot after the first pass and exit\n"
    "  --json          one JSON object per snapshot and line on standard output; everything\n"
    "                  else goes to standard error\n"
    "  --plugin PATH   the plug-in to load (default: $MBM_PLUGIN, else this build's)\n";

// The pause between two value changes. The thread looks at the stop flag once per step, so this is
// also roughly how long the destructor may wait for it.
constexpr int kValueStepMs = 100;

// The slave's two threads; stopped and joined when it goes.
class DemoSlave {
  public:
    // Keeps a reference only: the SimSlave must outlive this object, whose threads use it until
    // they are joined.
    explicit DemoSlave(SimSlave& slave) : slave_(slave) {}
    ~DemoSlave() {
        // The flag must be set before the joins, or they would wait for a value loop that never
        // ends. If start() was never called, neither thread is joinable and both joins are
        // skipped.
        stop_.store(true);
        if (server_.joinable()) server_.join();
        if (mover_.joinable()) mover_.join();
    }
    DemoSlave(const DemoSlave&) = delete;
    DemoSlave& operator=(const DemoSlave&) = delete;

    // Call once per object: assigning to a std::thread that is still joinable ends the process.
    void start() {
        const auto begin = std::chrono::steady_clock::now();
        // Captures begin by value, and the value thread takes its own copy of the lambda, so
        // nothing refers to locals of start() after it has returned. The steady clock keeps the
        // time from jumping when the system clock is set.
        auto elapsed = [begin] {
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        };
        // Sets the values for second 0 before the serving thread exists, so the first read already
        // finds demo data.
        slave_.update([&](modbus_mapping_t& map) { demo_values(0, map); });
        server_ = std::thread([this] {
            std::string error;
            // An exception that leaves a thread function terminates the whole process; caught
            // here, it costs only this thread and a message.
            try {
                if (!slave_.serve(stop_, error))
                    std::fprintf(stderr, "demo slave: %s\n", error.c_str());
            } catch (...) {
                std::fprintf(stderr, "demo slave: the serving thread failed\n");
            }
        });
        mover_ = std::thread([this, elapsed] {
            try {
                while (!stop_.load()) {
                    const double seconds = elapsed();
                    slave_.update([seconds](modbus_mapping_t& map) { demo_values(seconds, map); });
                    std::this_thread::sleep_for(std::chrono::milliseconds(kValueStepMs));
                }
            } catch (...) {
                std::fprintf(stderr, "demo slave: the values stopped changing\n");
            }
        });
    }

  private:
    SimSlave& slave_;
    // Atomic because the destructor writes it on one thread while the two others read it.
    std::atomic<bool> stop_{false};
    std::thread server_;  // serves the masters; joined in the destructor
    std::thread mover_;   // changes the values; joined in the destructor
};

}  // namespace

int cmd_demo(int argc, char** argv) {
    Args args;
    std::string error;
    if (!parse_args(argc, argv, {"--once", "--json"}, {"--plugin"}, args, error)) {
        return usage_error("demo", error);
    }
    if (args.has("--help")) {
        std::fputs(kHelp, stdout);
        return kExitOk;
    }
    if (!args.positional.empty()) {
        return usage_error("demo", "unexpected argument '" + args.positional[0] + "'");
    }
    ViewOptions view;
    view.once = args.has("--once");
    view.json = args.has("--json");

    auto plugin = Plugin::open(plugin_path(args.option("--plugin")), error);
    if (!plugin) return failure("demo", error);
    SimSlave slave;
    // Port 0 lets the system choose a free port. The configuration needs the real number from
    // slave.port(), so listening has to come before the file is written.
    if (!slave.listen_tcp("127.0.0.1", 0, error)) return failure("demo", error);
    HostConfig hostConfig;
    TempFile config;
    // The second call runs only if the first succeeded, so error holds the message of whichever
    // step failed.
    if (!config.create("mbm-demo", "demo.xml", demo_config_xml(slave.port()), error) ||
        !read_host_config(config.file(), hostConfig, error)) {
        return failure("demo", error);
    }
    // The driver runs on a copy with the counters' tags added; the table shows the file's own.
    TempFile withStats;
    if (!write_stats_copy(hostConfig, withStats, error)) return failure("demo", error);

    const MachineOutput output(view.json);  // outlives the run: its stop lines go to stderr too
    view.out = output.out();
    // With --json the banner goes to standard error, which keeps standard output to JSON objects.
    std::fprintf(view.json ? stderr : stdout,
                 "mbm-host demo: built-in slave on 127.0.0.1:%d, configuration %s; Ctrl-C stops\n",
                 slave.port(), config.file().c_str());
    std::fflush(stdout);
    // Declared after slave, so it is destroyed first: both threads are joined while the SimSlave
    // they use still exists. The temporary files were declared earlier too and go only after that.
    DemoSlave running(slave);
    running.start();
    int status = kExitFailure;
    {
        DriverRun run(*plugin, withStats.file());
        // This early return unwinds in the same order as the normal end: the run first, then the
        // slave's threads, then the slave and the plug-in.
        if (!run.ok()) return failure("demo", "the plug-in's create() returned no driver");
        status = show_live_table(*plugin, run.driver(), hostConfig, view);
    }  // the driver stops before its slave does
    return status;
}

}  // namespace host
