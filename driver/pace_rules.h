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

// Bits of one character on the line: start, data (8 when unset), parity unless 'N', stop (1 when
// unset).
int bits_per_character(const InterfaceRecord& line);
// The silence a request must follow the end of the previous frame by: 3.5 character times, and
// kFastLineSilence above kFastLineBaud. Zero for a TCP interface.
std::chrono::microseconds inter_frame_silence(const InterfaceRecord& line);

// The time one read of the string takes on a serial line: its request and its answer, each
// character with its start, data, parity and stop bits, each frame followed by the line's
// silence. Zero on TCP, and for a string the driver does not read.
std::chrono::microseconds rtu_read_time(const InterfaceRecord& line,
                                        const ModbusStringRecord& string);
// A pass of the interface's poll thread when every read succeeds: per enabled string of its Name
// the slave pause, the read on the wire (serial lines) and PollDelay; then the pass pause. On TCP
// the network and the slaves' own answer times come on top. Reads g_modbusStrs.
std::chrono::microseconds expected_pass_time(const InterfaceRecord& interface);
