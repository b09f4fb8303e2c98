// Cutting the serial lines of poll threads that outlast the stop of a run.
// The startup thread only; a cut holds the connection's line lock.
#include "polling/line_cut.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "driver/pace_rules.h"
#include "logging/logger.h"
#include "polling/connection_setup.h"
#include "polling/poll_cycle.h"

namespace {

// Short: on a healthy stop the threads end within a millisecond of the flag.
constexpr std::chrono::microseconds kWaitSlice{200};

// Points the line's descriptor at /dev/null. The wait under way in libmodbus ends at the line's
// next byte or at its byte timeout, and the read after it finds the end of a file, so the
// transaction fails; the port itself closes when that wait lets go of it.
bool cut_serial_line(ModbusConnection& connection) {
    std::lock_guard<std::mutex> guard(connection.lineLock);
    if (connection.context == nullptr) return false;
    const int line = modbus_get_socket(connection.context);
    if (line < 0) return false;
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) return false;
    const bool cut = dup3(null, line, O_CLOEXEC) == line;
    close(null);
    return cut;
}

}  // namespace

std::chrono::microseconds stop_allowance(const ModbusConnection& connection) {
    const InterfaceRecord& line = connection.interfaceCopy;
    return std::chrono::milliseconds(response_timeout_ms(line)) + longest_frame_time(line) +
           kLastWritesBudget;
}

void cut_lines_outlasting_stop() {
    const auto fell = std::chrono::steady_clock::now();
    const int32_t count = g_connectionCount.load();
    for (int32_t i = 0; i < count && i < MAX_CONNECTIONS; ++i) {
        ModbusConnection& connection = g_connections[i];
        const auto allowance = stop_allowance(connection);
        while (connection.pollThreadActive.load() &&
               std::chrono::steady_clock::now() < fell + allowance) {
            std::this_thread::sleep_for(kWaitSlice);
        }
        if (connection.isTcp || !connection.pollThreadActive.load()) continue;
        if (!cut_serial_line(connection)) continue;
        Logger::log(Logger::WARN,
                    "[%s] A transaction was still under way %lld ms after the run stopped (a "
                    "reply coming too slowly); the line is closed so that the stop can end\n",
                    connection.interfaceCopy.Name,
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(allowance).count()));
    }
}
