// `mbm-host simulate`: a standalone slave on a TCP port or a pty, values from a small file.
// Main thread watches the file and the stop flag; one serving thread answers the masters.
#include <arpa/inet.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "cli.h"
#include "commands.h"
#include "sim_slave.h"
#include "sim_values.h"
#include "stop_signal.h"

namespace host {
namespace {

constexpr const char* kHelp =
    "Usage: mbm-host simulate [--port N] [--bind IP] [--values FILE]\n"
    "       mbm-host simulate --pty LINK [--unit ID[,ID...]] [--values FILE]\n"
    "\n"
    "A Modbus slave holding every coil, discrete input, holding and input register (0 to\n"
    "65535, all 0 at first), answering any number of masters until Ctrl-C. Each write a\n"
    "master sends is printed as a line \"write fc=F addr=A values=V,...\".\n"
    "\n"
    "  --port N        TCP port (default 1502; 0 picks a free one); the first line printed is\n"
    "                  \"listening on IP:PORT\"\n"
    "  --bind IP       address to listen on (default 127.0.0.1)\n"
    "  --pty LINK      serve Modbus RTU on a new pseudo-terminal instead and make LINK a\n"
    "                  symbolic link to it (use LINK as the COMPort of a serial interface);\n"
    "                  the first line printed is \"serving RTU unit ID on DEVICE (LINK)\"\n"
    "  --unit ID,...   RTU units to answer, 1 to 247 (default 1); frames for other units are\n"
    "                  ignored as on a real line, broadcasts (unit 0) are carried out without\n"
    "                  a reply. TCP answers every unit\n"
    "  --values FILE   initial values, re-read whenever the file changes; one per line:\n"
    "                    TABLE ADDRESS VALUE [ENCODING]\n"
    "                  TABLE: coil, discrete, holding, input. ENCODING (registers only): u16\n"
    "                  (default), s16, u32-ORDER, s32-ORDER, f32-ORDER with ORDER abcd, cdab,\n"
    "                  badc or dcba; 32-bit values fill ADDRESS and ADDRESS+1. '#' comments.\n"
    "                  Example:  holding 0 1234\n"
    "                            holding 10 230.5 f32-abcd\n"
    "                            coil 3 1\n"
    "\n"
    "Exit status: 0 after Ctrl-C; 1 when the port, the pty or the file cannot be used;\n"
    "2 bad arguments.\n";

// Milliseconds between two looks at the stop flags and the values file, so an edit or the end of
// the serving thread is noticed after about a fifth of a second.
constexpr int kWatchMs = 200;

// What the watch compares: a rewrite within one timestamp tick still changes the size or the
// change time, and a file replaced by rename changes the inode.
struct FileStamp {
    // When this is false the other fields stay zero, so two stamps of an absent file compare
    // equal.
    bool exists = false;
    timespec modified{};
    timespec changed{};
    off_t size = 0;
    ino_t inode = 0;

    // Tests for equality and not for "newer", so putting back an older copy of the file counts as
    // a change too.
    bool operator==(const FileStamp& o) const {
        return exists == o.exists && modified.tv_sec == o.modified.tv_sec &&
               modified.tv_nsec == o.modified.tv_nsec && changed.tv_sec == o.changed.tv_sec &&
               changed.tv_nsec == o.changed.tv_nsec && size == o.size && inode == o.inode;
    }
};

// Any failure of stat, not just a missing file, gives the default stamp with exists false. stat
// follows symbolic links, so the stamp belongs to the file the link points to.
FileStamp stamp_of(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return {};
    return {true, info.st_mtim, info.st_ctim, info.st_size, info.st_ino};
}

// "3,7" into {3, 7}; false for anything but numbers from 1 to 247 between commas.
bool parse_units(const std::string& text, std::vector<int>& units) {
    units.clear();
    std::size_t begin = 0;
    for (;;) {
        // At the last number find returns npos; comma - begin is then far larger than the rest of
        // the text and substr cuts it at the end. For "3,7" the pieces are (0, 1) and then
        // everything from 2.
        const std::size_t comma = text.find(',', begin);
        long unit = 0;
        // A trailing comma puts begin at text.size(), which substr still accepts, and hands
        // parse_long an empty piece. On failure units keeps the numbers read so far, so the caller
        // must not use it.
        if (!parse_long(text.substr(begin, comma - begin), 1, 247, unit)) return false;
        units.push_back(static_cast<int>(unit));
        if (comma == std::string::npos) return true;
        begin = comma + 1;
    }
}

// Joins with commas and no spaces, {3, 7} to "3,7"; an empty vector gives an empty string. Serves
// both the unit list and the values of a write line, so T can be any type std::to_string takes.
template <typename T>
std::string join(const std::vector<T>& values) {
    std::string out;
    for (std::size_t i = 0; i < values.size(); ++i) {
        out += (i > 0 ? "," : "") + std::to_string(values[i]);
    }
    return out;
}

}  // namespace

// Checks all arguments before it reads the values file, and reads that before it opens the port or
// pty, so a bad command line or file leaves nothing behind. The first output line comes after the
// slave has been opened, which lets a script wait for it.
int cmd_simulate(int argc, char** argv) {
    Args args;
    std::string error;
    if (!parse_args(argc, argv, {}, {"--port", "--bind", "--pty", "--unit", "--values", "--plugin"},
                    args, error)) {
        return usage_error("simulate", error);
    }
    // The option is in the parser's list so that this check can answer it with its own message. It
    // comes before --help, so both together are a usage error.
    if (args.options.count("--plugin") != 0) return usage_error("simulate", kNoPluginHere);
    if (args.has("--help")) {
        std::fputs(kHelp, stdout);
        return kExitOk;
    }
    if (!args.positional.empty()) {
        return usage_error("simulate", "unexpected argument '" + args.positional[0] + "'");
    }
    const std::string pty = args.option("--pty");
    // An option with an empty value counts as not given, here and in the checks below.
    if (!pty.empty() && !args.option("--port").empty()) {
        return usage_error("simulate", "--port and --pty exclude each other");
    }
    long port = 1502;
    std::vector<int> units{1};
    if (!args.option("--port").empty() && !parse_long(args.option("--port"), 0, 65535, port)) {
        return usage_error("simulate", "--port takes a number from 0 to 65535");
    }
    if (!args.option("--unit").empty() && !parse_units(args.option("--unit"), units)) {
        return usage_error("simulate", "--unit takes numbers from 1 to 247, separated by commas");
    }
    const std::string bind = args.option("--bind").empty() ? "127.0.0.1" : args.option("--bind");
    in_addr parsed{};
    // inet_pton returns 1 just for a dotted IPv4 address, so host names such as localhost are
    // refused. The parsed form is dropped; the slave gets the text.
    if (inet_pton(AF_INET, bind.c_str(), &parsed) != 1) {
        return usage_error("simulate", "--bind takes an IPv4 address such as 127.0.0.1");
    }

    const std::string valuesPath = args.option("--values");
    // Stamped before the first read, so a change made while the slave starts is reloaded.
    FileStamp seen = valuesPath.empty() ? FileStamp{} : stamp_of(valuesPath);
    std::vector<SimValue> values;
    // A bad file ends the command here, while a bad file during a later reload keeps the slave
    // running.
    if (!valuesPath.empty() && !read_values_file(valuesPath, values, error)) {
        return failure("simulate", error);
    }

    SimSlave slave;
    const bool opened = pty.empty() ? slave.listen_tcp(bind, static_cast<int>(port), error)
                                    : slave.open_pty(pty, units, error);
    if (!opened) return failure("simulate", error);
    // Filled in before the serving thread starts, so no master is answered with the initial zeros
    // in place of the file's values.
    slave.update([&](modbus_mapping_t& map) { apply_values(values, map); });
    slave.on_write([](const SlaveWrite& write) {
        std::printf("write fc=%d addr=%d values=%s\n", write.function, write.address,
                    join(write.values).c_str());
        // Standard output is fully buffered when piped; without the flush a reader would see the
        // write lines late.
        std::fflush(stdout);
    });
    if (pty.empty()) {
        // Prints the slave's own port and not the option, because --port 0 leaves the choice to
        // the system.
        std::printf("listening on %s:%d\n", bind.c_str(), slave.port());
    } else {
        std::printf("serving RTU unit%s %s on %s (%s)\n", units.size() == 1 ? "" : "s",
                    join(units).c_str(), slave.device().c_str(), pty.c_str());
    }
    std::fflush(stdout);

    std::atomic<bool> stop{false};
    std::string serveError;
    // The thread uses slave, stop and serveError by reference, so it must be joined before this
    // function returns. serveError has no lock: the main thread reads it only after the join.
    std::thread server([&] {
        try {
            slave.serve(stop, serveError);
        } catch (...) {
            // An exception that left the thread function would end the process through
            // std::terminate; here it becomes an error text and exit status 1.
            serveError = "the serving thread failed";
        }
        // Also reached when serve ends by itself, so the main loop stops at its next round and
        // does not wait for Ctrl-C.
        stop.store(true);
    });
    while (!stop.load() && sleep_unless_stopped(kWatchMs)) {
        if (valuesPath.empty()) continue;
        const FileStamp now = stamp_of(valuesPath);
        // A file that is gone for a moment, as while an editor replaces it, leaves seen as it was;
        // the file is read once it is back with a different stamp.
        if (now == seen || !now.exists) continue;
        // Set before the read, so a file with an error is reported once and not every 200 ms, and
        // a change made during the read shows up as a new stamp in the next round.
        seen = now;
        // Read into a fresh vector, so a file that fails halfway never reaches the slave.
        std::vector<SimValue> fresh;
        if (!read_values_file(valuesPath, fresh, error)) {
            std::fprintf(stderr, "mbm-host simulate: %s (keeping the previous values)\n",
                         error.c_str());
            continue;
        }
        slave.update([&](modbus_mapping_t& map) { apply_values(fresh, map); });
        std::printf("values reloaded from %s\n", valuesPath.c_str());
        std::fflush(stdout);
    }
    // After Ctrl-C the serving thread has not been told yet; without this the join could wait
    // forever.
    stop.store(true);
    server.join();
    if (!serveError.empty()) return failure("simulate", serveError);
    return kExitOk;
}

}  // namespace host
