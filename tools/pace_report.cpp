// `check`'s pace report: pass time and refresh period from the driver's own pacing rules.
// Main thread, after the loader filled the tables; no poll thread in this process.
#include "pace_report.h"

#include <cstdio>
#include <cstring>

#include "driver/pace_rules.h"
#include "text_format.h"

namespace host {
namespace {

// Reports how fast an interface can be polled and flags pacing attributes that will not work as
// given. print_pace writes to standard output, taking its times from the driver's pace rules and
// adding up the string reads itself for a serial line. check_pace prints nothing: it walks the
// interface table and returns its findings to the caller. Both rely on the same demotion test, so
// an interface is never shown as demoting and also reported for incomplete demotion. The global
// tables must be filled before either is called.
double ms(std::chrono::microseconds time) {
    return static_cast<double>(time.count()) / 1000.0;
}

// The mark depends on whether the attribute was given, not on its value: one set explicitly to the
// default value gets no mark.
const char* given_text(const InterfaceOptions& options, InterfaceOptions::Given bit) {
    return options.has(bit) ? "" : " (default)";
}

// Both attributes must be given and above 0. DemoteAfter 3 with DemoteFor 0, or with no DemoteFor,
// counts as off.
bool demotes(const InterfaceOptions& o) {
    return o.has(InterfaceOptions::kDemoteAfter) && o.has(InterfaceOptions::kDemoteFor) &&
           o.DemoteAfter > 0 && o.DemoteFor > 0;
}

// The reads of the interface's strings on the wire in one pass (serial lines).
std::chrono::microseconds wire_per_pass(const InterfaceRecord& r) {
    // The loop is bounded by the table's capacity as well as by the count, so a count above
    // MAX_MODBUS_STRINGS cannot lead past the array. Strings belong to an interface by exact name,
    // and disabled ones add no time.
    std::chrono::microseconds wire{0};
    for (int32_t i = 0; i < g_strCount.load() && i < MAX_MODBUS_STRINGS; ++i) {
        const ModbusStringRecord& s = g_modbusStrs[i];
        if (s.Enable == 0 || std::strcmp(s.InterfaceName, r.Name) != 0) continue;
        wire += rtu_read_time(r, s);
    }
    return wire;
}

}  // namespace

void print_pace(const InterfaceRecord& r) {
    const InterfaceOptions& o = r.options;
    // One figure serves as both pass time and refresh period, converted from microseconds: 12500
    // becomes 12.5 ms.
    const double pass = ms(expected_pass_time(r));
    std::printf(", a pass takes at least %.1f ms, so each tag refreshes every %.1f ms at best%s\n",
                pass, pass, r.type == INTERFACE_TCP ? " (plus the slaves' answer times)" : "");
    std::printf(
        "  pace: SlavePause %lld ms%s, PassPause %lld ms%s",
        static_cast<long long>(slave_pause_ms(r)), given_text(o, InterfaceOptions::kSlavePause),
        static_cast<long long>(pass_pause_ms(r)), given_text(o, InterfaceOptions::kPassPause));
    // Baud rate, character size and frame silence only apply to a serial line, so a TCP interface
    // skips this part.
    if (r.type != INTERFACE_TCP) {
        std::printf(
            "; reads on the wire %.1f ms a pass at %d baud, %d bits a character, %.2f ms "
            "silence after each frame",
            ms(wire_per_pass(r)), line_speed(r), bits_per_character(r), ms(inter_frame_silence(r)));
    }
    if (demotes(o)) {
        std::printf("; a string failing %d reads in a row is skipped for %d ms", o.DemoteAfter,
                    o.DemoteFor);
    }
    std::printf("\n");
}

std::vector<Finding> check_pace() {
    std::vector<Finding> findings;
    for (int32_t i = 0; i < g_interfaceCount.load() && i < MAX_INTERFACES; ++i) {
        const InterfaceRecord& r = g_interfaces[i];
        const InterfaceOptions& o = r.options;
        const bool after = o.has(InterfaceOptions::kDemoteAfter);
        const bool duration = o.has(InterfaceOptions::kDemoteFor);
        // Giving neither attribute is no finding, since demotion was not asked for. DemoteAfter 3
        // alone makes after true and demotes() false, so it is reported.
        if ((after || duration) && !demotes(o)) {
            findings.push_back(
                {false, format("interface \"%s\": demotion needs both DemoteAfter and DemoteFor "
                               "above 0; as given, no string is ever skipped",
                               r.Name)});
        }
        // This test and the next look at a value only when its attribute was given. They are
        // independent of the demotion test, so one interface can add up to three findings.
        if (o.has(InterfaceOptions::kRs485) && o.RS485 != 0 && o.RS485 != 1) {
            findings.push_back({false, format("interface \"%s\": RS485 is 1 (RS-485) or 0 "
                                              "(RS-232); the driver refuses %d",
                                              r.Name, o.RS485)});
        }
        // A delay of 0 passes; only values below it are reported.
        if (o.has(InterfaceOptions::kRtsDelay) && o.RTSDelay < 0) {
            findings.push_back({false, format("interface \"%s\": RTSDelay %d is negative; the "
                                              "driver refuses it",
                                              r.Name, o.RTSDelay)});
        }
    }
    return findings;
}

}  // namespace host
