// mbm-host: the bench tool that drives the plug-in as a host does. Dispatches the subcommands;
// without one it runs the demo. Main thread only.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "plugin_loader.h"
#include "stop_signal.h"

namespace {

// Turns the command line into one call to a subcommand handler and hands the handler's exit status
// back to the shell. main installs the stop handlers, then dispatch settles which command is
// meant, moves a leading --plugin pair behind the command word, and passes on an argv-like array
// whose entry 0 is that word. Help and version are answered here, before a handler is chosen. An
// exception that leaves a handler ends in main as a message on standard error and the failure
// status.
constexpr const char* kUsage =
    "Usage: mbm-host [--plugin PATH] [COMMAND] [ARGS...]\n"
    "\n"
    "Drives the Modbus master plug-in exactly as a host does (dlopen, create, IDDriver).\n"
    "\n"
    "Commands:\n"
    "  demo                              built-in slave, matching configuration, live table\n"
    "                                    (the default when no command is given)\n"
    "  run CONFIG [--once] [--json]      live table of every tag of a configuration\n"
    "  write CONFIG HANDLE VALUE [QUALITY]\n"
    "                                    write one tag, wait for the next pass, read it back\n"
    "  check CONFIG                      load with the driver's loader and report problems\n"
    "  simulate [--port N | --pty LINK] [--values FILE]\n"
    "                                    standalone Modbus slave for bench work\n"
    "\n"
    "  --version                         the tool's version and the plug-in it loads\n"
    "\n"
    "Every command takes --help. The plug-in is the one installed beside the tool (or, in a\n"
    "build folder, the build's own) unless the environment variable MBM_PLUGIN or --plugin\n"
    "PATH names another; check and simulate load no plug-in and refuse --plugin.\n"
    "Exit status: 0 success, 1 failure, 2 bad arguments (write: 3 sent but not confirmed).\n";

int print_version() {
    // The empty argument stands for no --plugin option, so the path comes from the environment
    // variable, the installed file or the build, in that order. The library is only named here,
    // not loaded.
    std::printf("mbm-host %s\nplug-in: %s\n", MBM_VERSION, host::plugin_path("").c_str());
    return host::kExitOk;
}

int dispatch(int argc, char** argv) {
    int first = 1;
    std::vector<char*> plugin;  // "--plugin PATH" before the command goes to the command itself
    if (argc > 1 && std::strcmp(argv[1], "--plugin") == 0) {
        if (argc < 3) {
            std::fputs("mbm-host: --plugin needs a value\nTry 'mbm-host --help'.\n", stderr);
            return host::kExitUsage;
        }
        plugin = {argv[1], argv[2]};
        first = 3;
    }
    // Holds the words from the command on: "--plugin P run c.xml" gives {run, c.xml}. With nothing
    // left the vector is empty, which the next line takes as the demo.
    std::vector<char*> rest(argv + first, argv + argc);
    const std::string command = rest.empty() ? "demo" : rest.front();
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(kUsage, stdout);
        return host::kExitOk;
    }
    if (command == "--version" || command == "version") return print_version();
    // No command, or only options: they are the demo's ("mbm-host --once").
    static char demoName[] = "demo";
    // command keeps the word as typed, so after this insertion it may still be "--once" or the
    // like; that is why the demo test below looks at args[0] instead.
    if (rest.empty() || command[0] == '-') rest.insert(rest.begin(), demoName);
    // rest has at least one entry by now, so begin() + 1 is valid. "--plugin P --once" ends up as
    // {demo, --plugin, P, --once}.
    rest.insert(rest.begin() + 1, plugin.begin(), plugin.end());
    const int count = static_cast<int>(rest.size());
    char** args = rest.data();
    if (std::strcmp(args[0], "demo") == 0) return host::cmd_demo(count, args);
    if (command == "run") return host::cmd_run(count, args);
    if (command == "write") return host::cmd_write(count, args);
    if (command == "check") return host::cmd_check(count, args);
    if (command == "simulate") return host::cmd_simulate(count, args);
    std::fprintf(stderr, "mbm-host: unknown command '%s'\n\n%s", command.c_str(), kUsage);
    return host::kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
    // Comes before dispatch so that the handlers are in place before a command starts its work.
    host::install_stop_handlers();
    try {
        // Catching here makes the stack unwind, so destructors in the handlers run; an exception
        // with no handler may end the process without them.
        return dispatch(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "mbm-host: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "mbm-host: unexpected failure\n");
    }
    return host::kExitFailure;
}
