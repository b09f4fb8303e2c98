// Argument parsing and error reporting helpers of the subcommands.
// Main thread only.
#include "cli.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace host {

std::string Args::option(const std::string& name) const {
    const auto it = options.find(name);
    // An absent option and one given an empty value both return "". Where the difference matters,
    // look in options directly, as cmd_check does for --plugin.
    return it != options.end() ? it->second : "";
}

// On false, error holds the message and args keeps whatever was parsed before the bad word, so
// callers should not use it.
bool parse_args(int argc, char** argv, const std::vector<std::string>& flags,
                const std::vector<std::string>& valued, Args& args, std::string& error) {
    bool onlyPositional = false;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        // A lone "-" is too short to be an option, and "-5" or "-.5" counts as a number; all of
        // them become positionals, as does everything after "--".
        if (onlyPositional || word.size() < 2 || word[0] != '-' ||
            (word[1] >= '0' && word[1] <= '9') || word[1] == '.') {
            args.positional.push_back(word);  // negative numbers are values, not options
            continue;
        }
        if (word == "--") {
            onlyPositional = true;
        } else if (word == "--help" || word == "-h") {
            args.flags.insert("--help");
        } else if (std::find(flags.begin(), flags.end(), word) != flags.end()) {
            args.flags.insert(word);
        } else if (std::find(valued.begin(), valued.end(), word) != valued.end()) {
            if (i + 1 >= argc) {
                error = word + " needs a value";
                return false;
            }
            // Takes the next word whatever it looks like: "--plugin --json" stores "--json" as the
            // value. When an option is repeated, the last value wins.
            args.options[word] = argv[++i];
        } else {
            error = "unknown option " + word;
            return false;
        }
    }
    return true;
}

int usage_error(const std::string& command, const std::string& message) {
    std::fprintf(stderr, "mbm-host %s: %s\nTry 'mbm-host %s --help'.\n", command.c_str(),
                 message.c_str(), command.c_str());
    return kExitUsage;
}

int failure(const std::string& command, const std::string& message) {
    std::fprintf(stderr, "mbm-host %s: %s\n", command.c_str(), message.c_str());
    return kExitFailure;
}

// Base 10 only, with both bounds included. Unless text is empty, value is overwritten even when
// the result is false, so read it only after true.
bool parse_long(const std::string& text, long min, long max, long& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtol(text.c_str(), &end, 10);
    return errno == 0 && *end == '\0' && value >= min && value <= max;
}

bool parse_double(const std::string& text, double& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return *end == '\0';
}

}  // namespace host
