// The pace an interface asks for and the timing of its line: pauses, RTU silence, a read's time
// on the wire, a pass's expected time. Pure functions on the records; any thread.
#pragma once

#include <chrono>
#include <cstdint>

#include "driver/runtime_tables.h"

// The pauses of an interface without SlavePause / PassPause: after each slave selection and
// after each pass over the strings.
constexpr int64_t kSlavePauseMs = 100;
constexpr int64_t kPassPauseMs = 500;
// The inter-frame silence of every line faster than 19200 baud (Modbus over serial line).
constexpr std::chrono::microseconds kFastLineSilence{1750};
constexpr int32_t kFastLineBaud = 19200;

// The interface's SlavePause / PassPause in ms, or the default when absent; negative acts as 0.
int64_t slave_pause_ms(const InterfaceRecord& interface);
int64_t pass_pause_ms(const InterfaceRecord& interface);

// Whether libmodbus sets this speed on a serial port; for any other it silently takes 9600.
bool is_standard_line_speed(int32_t baudRate);
// The speed the line really runs at: BaudRate when standard, else 9600.
int32_t line_speed(const InterfaceRecord& line);
// Bits of one character on the line as libmodbus sets it up: start, data (8 unless 5 to 7),
// parity unless 'N', stop (1 when StopBit is 1, else 2).
int bits_per_character(const InterfaceRecord& line);
// The silence a request must follow the end of the previous frame by: 3.5 character times at the
// line's real speed, and kFastLineSilence above kFastLineBaud. Zero for a TCP interface.
std::chrono::microseconds inter_frame_silence(const InterfaceRecord& line);

// The time the longest RTU frame (256 characters) takes on a serial line; zero for TCP.
std::chrono::microseconds longest_frame_time(const InterfaceRecord& line);
// The time one read of the string takes on a serial line: its request and its answer, each
// character with its start, data, parity and stop bits, each frame followed by the line's
// silence. Zero on TCP, and for a string the driver does not read.
std::chrono::microseconds rtu_read_time(const InterfaceRecord& line,
                                        const ModbusStringRecord& string);
// A pass of the interface's poll thread when every read succeeds: per enabled string of its Name
// the slave pause, the read on the wire (serial lines) and PollDelay; then the pass pause. On TCP
// the network and the slaves' own answer times come on top. Reads g_modbusStrs.
std::chrono::microseconds expected_pass_time(const InterfaceRecord& interface);
