// RS-485 direction control: serial mode, RTS level and RTS delay through libmodbus.
// Each connection's entry of `reported` belongs to its poll thread; setup clears them all.
#include "polling/line_control.h"

#include <sys/ioctl.h>

#include <cerrno>

#include "logging/logger.h"

namespace {

enum Setting { kSerialMode, kRtsLevel, kRtsDelay, kSettings };
constexpr const char* kAttributeNames[kSettings] = {"RS485", "RTS", "RTSDelay"};

// Which refusals connection i has logged this run.
bool reported[MAX_CONNECTIONS][kSettings] = {};

void report_refusal(const ModbusConnection& connection, Setting setting, int error) {
    const std::ptrdiff_t index = &connection - g_connections;
    if (index < 0 || index >= MAX_CONNECTIONS || reported[index][setting]) return;
    reported[index][setting] = true;
    Logger::log(Logger::ERROR, "[%s] %s refused by %s: %s; polling goes on without it\n",
                connection.interfaceCopy.Name, kAttributeNames[setting],
                connection.interfaceCopy.COMPort, modbus_strerror(error));
}

// libmodbus drives RTS with an ioctl whose failure it ignores; asking the port for its control
// lines first tells a port without them (a pty, some adapters) from one that has them.
int set_rts_level(modbus_t* context, int level) {
    if (level < 0) {
        errno = EINVAL;
        return -1;
    }
    int lines = 0;
    if (ioctl(modbus_get_socket(context), TIOCMGET, &lines) == -1) return -1;
    return modbus_rtu_set_rts(context, level);
}

}  // namespace

void apply_line_control(ModbusConnection& connection) {
    if (connection.isTcp || connection.context == nullptr) return;
    const InterfaceOptions& options = connection.interfaceCopy.options;
    modbus_t* context = connection.context;
    // RS485 takes libmodbus's own mode numbers: 0 RS-232, 1 RS-485; any other is refused.
    if (options.has(InterfaceOptions::kRs485) &&
        modbus_rtu_set_serial_mode(context, options.RS485) == -1) {
        report_refusal(connection, kSerialMode, errno);
    }
    if (options.has(InterfaceOptions::kRts) && set_rts_level(context, options.RTS) == -1) {
        report_refusal(connection, kRtsLevel, errno);
    }
    if (options.has(InterfaceOptions::kRtsDelay) &&
        modbus_rtu_set_rts_delay(context, options.RTSDelay) == -1) {
        report_refusal(connection, kRtsDelay, errno);
    }
}

void forget_line_control_reports() {
    for (auto& settings : reported) {
        for (bool& logged : settings) logged = false;
    }
}
