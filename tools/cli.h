// Argument parsing shared by the subcommands: flags, options with a value, positionals, and the
// usage-error convention (message on stderr, exit status 2). Main thread only.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

namespace host {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// What check and simulate answer to --plugin: they load no plug-in, so the option would be
// silently without effect.
constexpr const char* kNoPluginHere =
    "--plugin does not apply: this command loads no plug-in (check uses the loader built into "
    "mbm-host)";

struct Args {
    std::vector<std::string> positional;
    std::map<std::string, std::string> options;
    std::set<std::string> flags;

    bool has(const std::string& flag) const { return flags.count(flag) != 0; }
    std::string option(const std::string& name) const;
};

// argv[0] is the subcommand's name. "--help"/"-h" becomes the flag "--help". Unknown options and
// options without their value are errors.
bool parse_args(int argc, char** argv, const std::vector<std::string>& flags,
                const std::vector<std::string>& valued, Args& args, std::string& error);

// Prints "mbm-host COMMAND: message" and a hint to --help on stderr; returns kExitUsage.
int usage_error(const std::string& command, const std::string& message);
// Prints "mbm-host COMMAND: message" on stderr; returns kExitFailure.
int failure(const std::string& command, const std::string& message);

bool parse_long(const std::string& text, long min, long max, long& value);
bool parse_double(const std::string& text, double& value);

}  // namespace host
