// The problems `check` finds in the driver's tables after its loader ran: limits, links, blocks.
// Reads g_interfaces, g_modbusStrs and g_tagSet of this process on the main thread; no poll thread.
#pragma once

#include <string>
#include <vector>

namespace host {

// What the file declares, counted before the loader's limits cut it.
struct DeclaredCounts {
    int interfaces = 0;
    int strings = 0;
    int tags = 0;
    bool hasDrv = false;
    int logLevel = 0;
    int fileLogging = 0;
};

struct Finding {
    bool error = false;  // false: a warning
    std::string text;
};

// The findings of one check, collected in the order the rules run.
class Findings {
  public:
    void error(std::string text) { all_.push_back({true, std::move(text)}); }
    void warning(std::string text) { all_.push_back({false, std::move(text)}); }
    std::vector<Finding> take() { return std::move(all_); }

  private:
    std::vector<Finding> all_;
};

// The rules about the interfaces: names, addresses, line settings, devices.
void check_interfaces(Findings& out);

// Index of the "SYSConfig" record the loader appended by itself, -1 when there is none.
int appended_link_string(const DeclaredCounts& declared);

std::vector<Finding> check_tables(const DeclaredCounts& declared);

}  // namespace host
