// The rules of `check` about the interfaces: names, TCP addresses, serial line settings and
// devices. Main thread only; reads the tables the loader filled in this process.
#include <arpa/inet.h>
#include <sys/stat.h>

#include <cstring>

#include "check_rules.h"
#include "driver/pace_rules.h"
#include "driver/runtime_tables.h"
#include "text_format.h"

namespace host {

// Each record is compared only with those before it, so a clash is reported once, at the later
// record, and names the earlier one. No finding stops the pass: one interface can gather several.
void check_interfaces(Findings& out) {
    const int count = g_interfaceCount.load();
    for (int i = 0; i < count; ++i) {
        const InterfaceRecord& r = g_interfaces[i];
        for (int j = 0; j < i; ++j) {
            if (std::strcmp(g_interfaces[j].Name, r.Name) == 0) {
                out.error(
                    format("duplicate interface name \"%s\" (interfaces %d and %d): strings "
                           "and link tags only ever reach the first",
                           r.Name, j, i));
                // The first match is enough. With three interfaces of one name, records 1 and 2
                // each report record 0, and the pair 1 and 2 is not listed.
                break;
            }
        }
        // Two interfaces without a Name also compare equal above, so the second gets both errors.
        if (r.Name[0] == '\0') out.error(format("interface %d has no Name", i));
        if (r.type == INTERFACE_TCP) {
            if (r.IP[0] == '\0') out.error(format("interface %d \"%s\" has no IP", i, r.Name));
            if (r.Port <= 0 || r.Port > 65535) {
                out.error(
                    format("interface %d \"%s\": Port %d is not 1 to 65535", i, r.Name, r.Port));
            }
            // The forms the driver's connect takes (inet_addr's), such as 127.1, are valid.
            in_addr parsed{};
            // inet_aton returns 0 for text it cannot parse. An empty IP has its own error above
            // and is left out here, so one cause gives one finding.
            if (r.IP[0] != '\0' && inet_aton(r.IP, &parsed) == 0) {
                out.error(format(
                    "interface %d \"%s\": IP \"%s\" is not an IPv4 address (four numbers from "
                    "0 to 255); the connection never opens",
                    i, r.Name, r.IP));
            }
        } else {
            // Whatever is not INTERFACE_TCP is checked as a serial line.
            if (r.COMPort[0] == '\0') {
                out.error(format("interface %d \"%s\" has no COMPort", i, r.Name));
            }
            // Zero and negative speeds are caught first, so a speed gets one of the two errors,
            // not both.
            if (r.BaudRate <= 0) {
                out.error(format("interface %d \"%s\": BaudRate %d is not a line speed", i, r.Name,
                                 r.BaudRate));
            } else if (!is_standard_line_speed(r.BaudRate)) {
                out.error(format(
                    "interface %d \"%s\": BaudRate %d is not a standard line speed; the Modbus "
                    "library then runs the line at 9600",
                    i, r.Name, r.BaudRate));
            }
            // Any failure of stat counts as a missing device, also a directory on the path that
            // this user may not search.
            struct stat device {};
            if (r.COMPort[0] != '\0' && stat(r.COMPort, &device) != 0) {
                out.warning(format(
                    "interface %d \"%s\": COMPort %s does not exist on this machine (adapter not "
                    "plugged in, or another name?); its link stays down until it does",
                    i, r.Name, r.COMPort));
            }
            // The paths are compared as text, so a symbolic link and its target count as two
            // devices. Empty paths are left out, or two interfaces without a COMPort would seem to
            // share one.
            for (int j = 0; j < i; ++j) {
                const InterfaceRecord& other = g_interfaces[j];
                if (other.type != INTERFACE_TCP && r.COMPort[0] != '\0' &&
                    std::strcmp(other.COMPort, r.COMPort) == 0) {
                    out.error(format(
                        "interfaces %d \"%s\" and %d \"%s\" both use COMPort %s: two poll "
                        "threads would talk over each other on one line; put every string of "
                        "the line on one interface",
                        j, other.Name, i, r.Name, r.COMPort));
                    break;
                }
            }
            // The comparison is case-sensitive: 'n' is reported as well.
            if (r.ParityBit != 'N' && r.ParityBit != 'E' && r.ParityBit != 'O') {
                out.error(
                    format("interface %d \"%s\": ParityBit '%c' is not N, E or O; the serial "
                           "context cannot be created",
                           i, r.Name, r.ParityBit));
            }
        }
    }
}

}  // namespace host
