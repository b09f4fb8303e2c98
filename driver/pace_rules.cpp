// The pace rules: per-interface pauses, the RTU inter-frame silence, wire and pass times.
// Pure functions on the records (expected_pass_time reads g_modbusStrs); any thread.
#include "driver/pace_rules.h"

#include <modbus/modbus.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "driver/driver_rules.h"

namespace {

// The line speeds libmodbus sets on a serial port.
constexpr int32_t kStandardLineSpeeds[] = {
    110,    300,    600,    1200,   2400,   4800,   9600,    19200,   38400,   57600,
    115200, 230400, 460800, 500000, 576000, 921600, 1000000, 1152000, 1500000, 2000000};
// What libmodbus takes for any other speed, and for data bits other than 5 to 8.
constexpr int32_t kFallbackLineSpeed = 9600;
constexpr int kFallbackDataBits = 8;
constexpr int64_t kReadRequestBytes = 8;  // unit, function, address, count, CRC
constexpr int64_t kAnswerOverhead = 5;    // unit, function, byte count, CRC

// The given bit decides, not the value: an attribute set to 0 really means no pause, while a
// missing one takes the fallback even though its stored value is also 0.
int64_t given_or(const InterfaceRecord& interface, InterfaceOptions::Given bit, int32_t value,
                 int64_t fallback) {
    if (!interface.options.has(bit)) return fallback;
    return value < 0 ? 0 : value;
}

}  // namespace

int64_t slave_pause_ms(const InterfaceRecord& interface) {
    return given_or(interface, InterfaceOptions::kSlavePause, interface.options.SlavePause,
                    kSlavePauseMs);
}

int64_t pass_pause_ms(const InterfaceRecord& interface) {
    return given_or(interface, InterfaceOptions::kPassPause, interface.options.PassPause,
                    kPassPauseMs);
}

bool is_standard_line_speed(int32_t baudRate) {
    return std::find(std::begin(kStandardLineSpeeds), std::end(kStandardLineSpeeds), baudRate) !=
           std::end(kStandardLineSpeeds);
}

int32_t line_speed(const InterfaceRecord& line) {
    // A cleared record's BaudRate of 0 is not in the table either, so it yields 9600, and the
    // divisions by the speed further down never meet a zero.
    return is_standard_line_speed(line.BaudRate) ? line.BaudRate : kFallbackLineSpeed;
}

int bits_per_character(const InterfaceRecord& line) {
    const int data = line.DataBit >= 5 && line.DataBit <= 8 ? line.DataBit : kFallbackDataBits;
    const int stop = line.StopBit == 1 ? 1 : 2;
    // The '\0' of a cleared record counts as no parity; any other letter costs one bit. So 8 data
    // bits, 'N' and one stop bit make 10 bits, and 'E' in place of 'N' makes 11.
    const int parity = line.ParityBit == 'N' || line.ParityBit == '\0' ? 0 : 1;
    return 1 + data + parity + stop;
}

std::chrono::microseconds inter_frame_silence(const InterfaceRecord& line) {
    if (line.type == INTERFACE_TCP) return std::chrono::microseconds(0);
    const int64_t baud = line_speed(line);
    // Exactly 19200 baud still goes through the formula: 11-bit characters give 2006 us there, not
    // the fixed 1750.
    if (baud > kFastLineBaud) return kFastLineSilence;
    // 3.5 characters, rounded up to the next microsecond.
    const int64_t tenthsOfBits = 35LL * bits_per_character(line);
    // The bits are in tenths, hence 100000 rather than 1000000, and adding baud - 1 rounds the
    // division up. At 9600 baud with 10-bit characters, 350 * 100000 / 9600 is 3645.8, so the
    // result is 3646 us.
    const int64_t us = (tenthsOfBits * 100000 + baud - 1) / baud;
    return std::chrono::microseconds(us);
}

std::chrono::microseconds longest_frame_time(const InterfaceRecord& line) {
    if (line.type == INTERFACE_TCP) return std::chrono::microseconds(0);
    // The product must be 64-bit: 256 characters of 11 bits are 2816 bits, and times 1000000 that
    // no longer fits 32 bits. At 9600 baud the result is 293334 us.
    const int64_t bits = int64_t{MODBUS_RTU_MAX_ADU_LENGTH} * bits_per_character(line);
    const int64_t baud = line_speed(line);
    return std::chrono::microseconds((bits * 1000000 + baud - 1) / baud);
}

std::chrono::microseconds rtu_read_time(const InterfaceRecord& line,
                                        const ModbusStringRecord& string) {
    const uint32_t code = string.FunctionCode;
    // Zero drops only the wire time; expected_pass_time still charges the pauses for such a string
    // if it is polled.
    if (line.type == INTERFACE_TCP || !reads_allowed(code) || string.No > read_limit(code)) {
        return std::chrono::microseconds(0);
    }
    const bool registers = reads_registers(code);
    // Registers take two bytes each, while single bits are packed eight to a byte with the last
    // byte filled up: 10 registers need 20 bytes, 10 bits need 2.
    const int64_t data = registers ? 2LL * string.No : (string.No + 7LL) / 8;
    const int64_t bits = (kReadRequestBytes + kAnswerOverhead + data) * bits_per_character(line);
    const int64_t baud = line_speed(line);
    // For 10 registers at 9600 baud and 10 bits a character, 33 bytes are 330 bits or 34375 us;
    // two silences of 3646 us bring it to 41667 us.
    return std::chrono::microseconds((bits * 1000000 + baud - 1) / baud) +
           2 * inter_frame_silence(line);
}

std::chrono::microseconds expected_pass_time(const InterfaceRecord& interface) {
    const int64_t perStringMs =
        slave_pause_ms(interface) + std::max<int64_t>(interface.PollDelay, 0);
    // The pass pause is counted once, so it stands even when no string matches. On TCP with both
    // default pauses, two strings and a PollDelay of 50, the sum is 500 + 2 * 150 = 800 ms.
    std::chrono::microseconds pass = std::chrono::milliseconds(pass_pause_ms(interface));
    const int32_t strings = g_strCount.load();
    for (int32_t i = 0; i < strings && i < MAX_MODBUS_STRINGS; ++i) {
        const ModbusStringRecord& s = g_modbusStrs[i];
        // Strings belong to an interface by exact, case-sensitive name, so two interfaces sharing
        // a Name would each count the same strings.
        if (!is_polled_string(s) || std::strcmp(s.InterfaceName, interface.Name) != 0) continue;
        pass += std::chrono::milliseconds(perStringMs) + rtu_read_time(interface, s);
    }
    return pass;
}
