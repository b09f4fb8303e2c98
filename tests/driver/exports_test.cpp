// The plug-in exports exactly the names of its export list, and that list is the host's set of
// entry points. Reads the built .so's dynamic symbol table with nm.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <string>

namespace {

// If the pipe cannot be opened or nm prints nothing, the set stays empty and the comparison in the
// test fails.
std::set<std::string> exported_by_plugin() {
    std::set<std::string> names;
    const std::string command = std::string("nm -D --defined-only ") + MBM_PLUGIN_PATH;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return names;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        char type = 0;
        char name[400] = {};
        // A line holds address, type letter and name; the skipped address is not counted, so 2
        // means both others were read. The width 399 leaves room for the terminator.
        if (std::sscanf(line, "%*s %c %399s", &type, name) == 2) names.insert(name);
    }
    pclose(pipe);
    return names;
}

std::set<std::string> listed_in_export_map() {
    std::ifstream in(MBM_EXPORT_MAP);
    std::set<std::string> names;
    bool global = false;
    // Takes only a name alone on its line with its semicolon, so a wildcard or a name beside a
    // label is not collected.
    const std::regex symbol(R"(^\s*([A-Za-z_][A-Za-z0-9_]*);\s*$)");
    for (std::string line; std::getline(in, line);) {
        if (line.find("global:") != std::string::npos) global = true;
        if (line.find("local:") != std::string::npos) global = false;
        std::smatch match;
        if (global && std::regex_match(line, match, symbol)) names.insert(match[1]);
    }
    return names;
}

TEST(PluginExports, ExactlyTheHostsEntryPoints) {
    // The _Z names are C++ manglings: _Z3addv is add() without parameters.
    const std::set<std::string> expected = {
        "create",
        "destroy",
        "resetDriver",
        "ModbusSetParamValueByName",
        "zelSetPhysicallayer",
        "ModbusAddTag",
        "zelgetTime",
        "modbusMasterInit",
        "Modbus_Master_Proccess",
        "_Z3addv",
        "_Z26Meter_Reading_testing_loopv",
    };
    // Whole sets are compared, so an extra name fails like a missing one.
    EXPECT_EQ(listed_in_export_map(), expected);
    EXPECT_EQ(exported_by_plugin(), expected);
}

}  // namespace
