// The tag table: one snapshot through IDDriver::readTag and its plain, JSON and terminal forms.
// Main thread only; terminal frames hold the stdout lock, which the driver's logger shares.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "IDDriver.h"
#include "host_config.h"
#include "stat_tags.h"

namespace host {

struct TagRow {
    int handle = 0;
    std::string name;
    bool readOk = false;  // readTag returned 0
    ExternTagData data{};
};

struct LinkRow {
    std::string interfaceName;
    bool up = false;
    std::string note;  // why the state is not live, empty when it is
};

struct Snapshot {
    int64_t nowMs = 0;
    std::string status;
    std::vector<TagRow> tags;
    std::vector<LinkRow> links;
    std::vector<StatsRow> stats;  // the run counters of the interfaces and strings
    std::string statsNote;        // why counters are missing, when they are
};

Snapshot take_snapshot(IDDriver& driver, const HostConfig& config, int64_t nowMs);

// "good", or "bad 0x41 (read failed, 0x01)".
std::string quality_text(uint8_t quality);
// Whole numbers in full, others with up to 7 significant digits.
std::string value_text(double value);
// "never" for a zero timestamp, else seconds since it, "0.4 s".
std::string age_text(int64_t timestampMs, int64_t nowMs);

// The table as lines, the header first; colour adds ANSI sequences for terminals.
std::vector<std::string> table_lines(const Snapshot& snapshot, bool colour);
// The table once, with colours when colour is set (a terminal) and without redrawing.
void print_table(const Snapshot& snapshot, std::FILE* out, bool colour);
// One JSON object on one line.
std::string json_line(const Snapshot& snapshot);

// A table pinned to the top of a terminal and redrawn in place; the driver's log lines scroll
// in the region below it. The screen itself never scrolls: a table taller than the window shows
// its first rows and a line counting the rest, and no line is wider than the window.
class TerminalScreen {
  public:
    explicit TerminalScreen(std::FILE* out) : out_(out) {}
    ~TerminalScreen() { finish(); }
    TerminalScreen(const TerminalScreen&) = delete;
    TerminalScreen& operator=(const TerminalScreen&) = delete;

    void draw(const Snapshot& snapshot);
    // Gives the whole terminal back to scrolling output, the cursor below the table.
    void finish();

  private:
    std::FILE* out_;
    int rows_ = 0;
    int cols_ = 0;
    int tableHeight_ = 0;
    bool active_ = false;
};

}  // namespace host
