// Snapshot of every configured tag through readTag, and its renderings (plain, JSON, terminal).
// Main thread only; a terminal frame is written under the stdout lock so log lines cannot split it.
#include "table_view.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ctime>

#include "driver/runtime_tables.h"
#include "text_format.h"

namespace host {
namespace {

// Longer names are cut by pad(), so that one long name cannot push the other columns aside.
constexpr std::size_t kMaxNameWidth = 32;
constexpr int kLogRows = 3;    // rows kept for the driver's log below the table
constexpr int kRoomyRows = 8;  // below this, the log keeps a single row
constexpr const char* kGreen = "\033[32m";
constexpr const char* kRed = "\033[31m";
constexpr const char* kBold = "\033[1m";
constexpr const char* kReset = "\033[0m";

// The colour codes take up bytes but no columns, so text must be padded before it is painted.
std::string paint(const std::string& text, const char* colour, bool on) {
    return on ? colour + text + kReset : text;
}

// Cuts or fills to exactly width bytes, marking a cut with "~": "abcdef" at width 4 becomes
// "abc~". A width of 0 would wrap in the subtraction for text that is not empty.
std::string pad(std::string text, std::size_t width) {
    if (text.size() > width) text = text.substr(0, width - 1) + "~";
    text.resize(width, ' ');
    return text;
}

// Local time, with the milliseconds dropped.
std::string clock_text(int64_t nowMs) {
    const std::time_t seconds = static_cast<std::time_t>(nowMs / 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
    return buffer;
}

// The length of the well-formed UTF-8 sequence at text[i], or 0 when the bytes there form none.
std::size_t utf8_sequence_length(const std::string& text, std::size_t i) {
    // Past the end this gives 0, which is no continuation byte, so a sequence cut off by the end
    // of the text fails the checks below without an extra length test.
    const auto byte = [&](std::size_t k) {
        return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u;
    };
    const unsigned lead = byte(i);
    std::size_t length = 0;
    unsigned low = 0x80;  // the range of the second byte, narrower after some leads
    unsigned high = 0xBF;
    // Leads 0x80 to 0xBF are continuation bytes, 0xC0 and 0xC1 could only begin overlong forms,
    // and those above 0xF4 lie outside Unicode; they all end in the last branch. The bytes C3 A9
    // give 2, while E9 followed by "t" gives 0.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    if (byte(i + 1) < low || byte(i + 1) > high) return 0;
    for (std::size_t k = 2; k < length; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    }
    return length;
}

// A JSON string of the text. UTF-8 passes as it is; any other byte above 0x7F (a name saved in
// Latin-1, say) becomes the character of that number, so the output stays valid UTF-8.
std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const auto code = static_cast<unsigned char>(c);
        if (code >= 0x80) {
            const std::size_t length = utf8_sequence_length(text, i);
            if (length == 0) {
                out += format("\\u%04x", static_cast<unsigned>(code));
            } else {
                out.append(text, i, length);
                i += length - 1;
            }
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (code < 0x20) {
                    out += format("\\u%04x", static_cast<unsigned>(code));
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

// JSON has no form for nan or infinity, hence null. Seventeen significant digits are enough to
// read back the same double.
std::string json_number(double value) {
    if (!std::isfinite(value)) return "null";
    return format("%.17g", value);
}

// `,"stats":{"interfaces":[...],"strings":[...]}`, every counter by its name; empty without
// counters.
std::string stats_json(const std::vector<StatsRow>& rows) {
    // The result begins with a comma because json_line() places it between two members; an empty
    // text there leaves the object well formed.
    if (rows.empty()) return "";
    std::string lists[2];  // interfaces, strings
    for (const StatsRow& row : rows) {
        std::string& list = lists[row.target.isInterface ? 0 : 1];
        // The comma depends on the list the row goes to, not on the row's index, since interfaces
        // and strings are gathered separately.
        list += (list.empty() ? "{\"name\":" : ",{\"name\":") + json_string(row.target.name);
        if (!row.target.isInterface) {
            list += ",\"interface\":" + json_string(row.target.interfaceName);
            list += format(",\"failing\":%s", row.failing() ? "true" : "false");
        }
        for (int c = 0; c < kStatCounterCount; ++c) {
            list += format(",\"%s\":", kStatCounterNames[c]) + json_number(row.value[c]);
        }
        list += "}";
    }
    return ",\"stats\":{\"interfaces\":[" + lists[0] + "],\"strings\":[" + lists[1] + "]}";
}

}  // namespace

// Reads each configured tag once, then the counters, so rows may differ slightly in time. Ages are
// later measured against the caller's nowMs, not the moment of each read.
Snapshot take_snapshot(IDDriver& driver, const HostConfig& config, int64_t nowMs) {
    Snapshot snapshot;
    snapshot.nowMs = nowMs;
    snapshot.status = driver.status();
    snapshot.tags.reserve(config.tags.size());
    const bool refreshed = config.link_tags_refreshed();
    for (const HostTag& tag : config.tags) {
        TagRow row;
        row.handle = tag.handle;
        row.name = tag.name;
        row.readOk = driver.readTag(tag.handle, &row.data) == 0;
        // A link tag yields two entries: a link line with its state and the ordinary tag row
        // below.
        if (config.is_link_tag(tag)) {
            LinkRow link;
            link.interfaceName = tag.name;
            // A failed read counts as down. The quality is not looked at here; it shows in the
            // tag's own row.
            link.up = row.readOk && row.data.value != 0.0;
            if (config.find_interface(tag.name) == nullptr) {
                // The missing interface is reported first, as refreshing would not help such a
                // tag. A note of either kind also makes json_line() report the link as not live.
                link.note = "no interface of this name";
            } else if (!refreshed) {
                link.note = "not refreshed: no enabled SYSConfig string";
            }
            snapshot.links.push_back(link);
        }
        snapshot.tags.push_back(row);
    }
    snapshot.stats = read_stats(driver, config);
    snapshot.statsNote = config.statsNote;
    return snapshot;
}

std::string quality_text(uint8_t quality) {
    if (quality == 0) return "good";
    std::string bits;
    if ((quality & READ_FAILURE_BIT) != 0) bits = "read failed";
    // The complement is an int with its high bits set, so it is narrowed to 8 bits before the
    // mask. What remains are the bits other than the read failure, shown together as one hex
    // number.
    const unsigned others = quality & static_cast<uint8_t>(~READ_FAILURE_BIT);
    if (others != 0) bits += (bits.empty() ? "" : ", ") + format("0x%02X", others);
    return format("bad 0x%02X (%s)", quality, bits.c_str());
}

std::string value_text(double value) {
    // Whole numbers print without a fraction or exponent: 42.0 gives "42". Below 1e15 a double
    // holds whole numbers exactly. Seven digits for the rest hide the noise of a float widened to
    // double: 0.1f shows as 0.1, not 0.1000000015.
    if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e15) {
        return format("%.0f", value);
    }
    return format("%.7g", value);
}

std::string age_text(int64_t timestampMs, int64_t nowMs) {
    if (timestampMs == 0) return "never";
    // A tag may be updated after nowMs was taken; the clamp then shows 0.0 s instead of a negative
    // age. An age of 12340 ms shows as 12.3 s.
    const double seconds = static_cast<double>(std::max<int64_t>(nowMs - timestampMs, 0)) / 1000.0;
    return format("%.1f s", seconds);
}

std::vector<std::string> table_lines(const Snapshot& snapshot, bool colour) {
    // Starts at the width of the heading "name", so the heading fits even when names are shorter
    // or there are no tags.
    std::size_t nameWidth = 4;
    for (const TagRow& row : snapshot.tags) nameWidth = std::max(nameWidth, row.name.size());
    nameWidth = std::min(nameWidth, kMaxNameWidth);

    std::vector<std::string> lines;
    lines.push_back(paint(format("mbm-host  driver %s  %zu tags  %s", snapshot.status.c_str(),
                                 snapshot.tags.size(), clock_text(snapshot.nowMs).c_str()),
                          kBold, colour));
    for (const LinkRow& link : snapshot.links) {
        std::string text = "link " + link.interfaceName + ": " +
                           paint(link.up ? "up" : "down", link.up ? kGreen : kRed, colour);
        if (!link.note.empty()) text += " (" + link.note + ")";
        lines.push_back(text);
    }
    for (const std::string& line : stats_lines(snapshot.stats)) {
        lines.push_back(line.find("FAILING") != std::string::npos ? paint(line, kRed, colour)
                                                                  : line);
    }
    if (!snapshot.statsNote.empty()) lines.push_back(snapshot.statsNote);
    // The widths 6, 16 and 28 are repeated in the row format below and must be changed in both
    // places.
    lines.push_back(paint(format("%6s  %s  %16s  %-28s  %s", "handle",
                                 pad("name", nameWidth).c_str(), "value", "quality", "age"),
                          kBold, colour));
    // Tag rows must stay last: fitted_lines() cuts from the end and counts what it drops as tags.
    for (const TagRow& row : snapshot.tags) {
        const std::string quality =
            row.readOk ? quality_text(row.data.quality) : std::string("unreadable");
        const bool good = row.readOk && row.data.quality == 0;
        lines.push_back(format("%6d  %s  %16s  ", row.handle, pad(row.name, nameWidth).c_str(),
                               value_text(row.data.value).c_str()) +
                        paint(pad(quality, 28), good ? kGreen : kRed, colour) + "  " +
                        age_text(row.data.timestamp, snapshot.nowMs));
    }
    return lines;
}

void print_table(const Snapshot& snapshot, std::FILE* out, bool colour) {
    // The lock is held over the whole table. stdio locks are recursive, so the calls inside can
    // take it again.
    flockfile(out);
    for (const std::string& line : table_lines(snapshot, colour)) {
        std::fputs(line.c_str(), out);
        std::fputc('\n', out);
    }
    std::fflush(out);
    funlockfile(out);
}

// Builds one object on a single line and leaves the newline to the caller. The parts that may be
// absent bring their own commas.
std::string json_line(const Snapshot& snapshot) {
    std::string out = format("{\"time\":%lld,\"status\":", static_cast<long long>(snapshot.nowMs));
    out += json_string(snapshot.status) + stats_json(snapshot.stats) + ",\"tags\":[";
    for (std::size_t i = 0; i < snapshot.tags.size(); ++i) {
        const TagRow& row = snapshot.tags[i];
        if (i > 0) out += ",";
        out += format("{\"handle\":%d,\"name\":", row.handle) + json_string(row.name);
        out += ",\"value\":" + json_number(row.data.value);
        out += format(",\"quality\":%u,\"good\":%s,\"timestamp\":%lld", row.data.quality,
                      row.readOk && row.data.quality == 0 ? "true" : "false",
                      static_cast<long long>(row.data.timestamp));
        // A timestamp of 0 means no update yet, as in age_text(), so there is no age to give.
        out += row.data.timestamp == 0
                   ? std::string(",\"age_ms\":null}")
                   : format(",\"age_ms\":%lld}",
                            static_cast<long long>(snapshot.nowMs - row.data.timestamp));
    }
    out += "],\"links\":[";
    for (std::size_t i = 0; i < snapshot.links.size(); ++i) {
        const LinkRow& link = snapshot.links[i];
        if (i > 0) out += ",";
        out += "{\"interface\":" + json_string(link.interfaceName) +
               format(",\"up\":%s,\"live\":%s}", link.up ? "true" : "false",
                      link.note.empty() ? "true" : "false");
    }
    return out + "]}";
}

namespace {

// The table's lines that fit in height rows (the rule under them not counted): all of them, or
// the first ones and a last line that says how many tag rows are left out.
std::vector<std::string> fitted_lines(std::vector<std::string> lines, std::size_t tags, int height,
                                      bool& cut) {
    cut = static_cast<int>(lines.size()) > height;
    if (!cut) return lines;
    // One row is kept back for the closing message. With 32 lines, 30 of them tags, and a height
    // of 20, 19 lines stay, 13 tags are hidden and the message fills row 20.
    const std::size_t kept = static_cast<std::size_t>(std::max(height - 1, 0));
    // The min matters when the cut reaches above the tag rows, since headings and link lines must
    // not be counted as tags.
    const std::size_t hidden = std::min(tags, lines.size() - kept);
    lines.resize(kept);
    if (height > 0) {
        lines.push_back(format("... %zu more tag%s; use --json or a larger window", hidden,
                               hidden == 1 ? "" : "s"));
    }
    return lines;
}

// The line cut to width visible characters, so that no line wraps; colour sequences are kept
// whole and a cut line ends with a reset.
std::string fit_width(const std::string& line, int width) {
    std::string out;
    int visible = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\033') {
            const std::size_t end = line.find('m', i);
            // A colour sequence without its end is dropped with the rest of the line, so it cannot
            // swallow what is printed next.
            if (end == std::string::npos) break;
            out.append(line, i, end - i + 1);
            i = end;
            continue;
        }
        // Tested before a further visible character is added, so a line of exactly width
        // characters passes uncut and keeps its own trailing reset.
        if (visible == width) return out + kReset;
        out += line[i];
        ++visible;
    }
    return out;
}

}  // namespace

void TerminalScreen::draw(const Snapshot& snapshot) {
    winsize size{};
    // When the size is unknown, as when the output is no terminal, the usual 24 by 80 is assumed.
    if (ioctl(fileno(out_), TIOCGWINSZ, &size) != 0 || size.ws_row == 0) {
        size.ws_row = 24;
        size.ws_col = 80;
    }
    // The log keeps a few rows at the bottom; the table takes the rest, the rule included.
    const int rows = size.ws_row;
    const int logRows = rows >= kRoomyRows ? kLogRows : 1;
    // With 24 rows the log keeps 3 and the table gets 21: up to 20 lines and the rule. At least
    // one row remains in a tiny window, which then shows the rule alone.
    const int room = std::max(rows - logRows, 1);
    bool cut = false;
    const std::vector<std::string> lines =
        fitted_lines(table_lines(snapshot, true), snapshot.tags.size(), room - 1, cut);
    const int height = cut ? room : static_cast<int>(lines.size()) + 1;
    flockfile(out_);
    // The screen is cleared and split anew only when the window or the table's height changes.
    // Other frames are drawn over the old one, which avoids flicker and leaves the log rows alone.
    if (!active_ || rows != rows_ || size.ws_col != cols_ || height != tableHeight_) {
        rows_ = rows;
        cols_ = size.ws_col;
        tableHeight_ = height;
        std::fputs("\033[r\033[2J", out_);
        // Limits scrolling to the rows below the table and puts the cursor there. With a table
        // height of 11 in 24 rows, the log scrolls in rows 12 to 24 and the table stays in place.
        // The min keeps the start inside a window of one row.
        std::fprintf(out_, "\033[%d;%dr\033[%d;1H", std::min(height + 1, rows_), rows_,
                     std::min(height + 1, rows_));
        active_ = true;
    }
    std::fputs("\0337\033[H", out_);  // save the log's cursor, draw from the top
    // The last column stays free, since filling it can make a terminal wrap.
    const int width = std::max(cols_ - 1, 1);
    for (const std::string& line : lines) {
        std::fputs(fit_width(line, width).c_str(), out_);
        // Erases what a longer line of the previous frame left to the right.
        std::fputs("\033[K\n", out_);
    }
    std::fputs(std::string(static_cast<std::size_t>(std::min(width, 100)), '-').c_str(), out_);
    // Gives the cursor back to the log, so that its next line continues where it stopped.
    std::fputs("\033[K\0338", out_);
    std::fflush(out_);
    funlockfile(out_);
}

// Gives the whole screen back to scrolling and moves below the last row, so later output does not
// land in the table. Without a drawn frame, or when called again, it does nothing; a later draw()
// sets the screen up afresh.
void TerminalScreen::finish() {
    if (!active_) return;
    flockfile(out_);
    std::fprintf(out_, "\033[r\033[%d;1H\n", rows_);
    std::fflush(out_);
    funlockfile(out_);
    active_ = false;
}

}  // namespace host
