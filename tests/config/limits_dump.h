// Test helper: the dump, message by message, that the configuration of limits_config() must
// produce at DEBUG, written out from the dump's formats and the file's values.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "config/config_files.h"
#include "config/log_lines.h"

// Builds the list of messages that a DEBUG dump of limits_config() has to give, without calling
// the dump code, so that the two can be compared. expected_limits_dump appends interfaces,
// strings, tags and the tag indices of each string in that order, and formatted fills in the lines
// whose values vary. The arithmetic on the loop counters mirrors limits_config(), so a change
// there needs the same change here.
template <typename... Args>
std::string formatted(const char* format, Args... args) {
    char text[512];
    std::snprintf(text, sizeof text, format, args...);
    return text;
}

// The parts hold 111, 1,201, 48,001 and 4,200 messages, 53,513 in total. The counts in the three
// section headers are literals, so they must be edited along with the kLimit constants.
inline std::vector<LogLine> expected_limits_dump(const std::vector<int>& tcpPorts) {
    std::vector<std::string> m;
    m.push_back("=== Loaded Interfaces (10) ===\n");
    for (int i = 0; i < kLimitSerial + kLimitTcp; ++i) {
        m.push_back(formatted("Interface [%d]:\n", i));
        if (i < kLimitSerial) {
            m.push_back(formatted("  Name        : rtu%d\n", i));
            m.push_back("  Type        : SERIAL\n");
            m.push_back(formatted("  COM Port    : /dev/mbm-absent-%d\n", i));
            m.push_back("  Baud Rate   : 9600\n");
            m.push_back("  Data Bits   : 8\n");
            m.push_back("  Parity Bit  : E\n");
            m.push_back("  Stop Bit    : 1\n");
            m.push_back("  Start Bit   : 1\n");
        } else {
            const int t = i - kLimitSerial;
            m.push_back(formatted("  Name        : tcp%d\n", t));
            m.push_back("  Type        : TCP\n");
            m.push_back("  IP Address  : 127.0.0.1\n");
            m.push_back("  Subnet Mask : 255.0.0.0\n");
            m.push_back("  Gateway     : 127.0.0.1\n");
            // A port missing from the list becomes 1, the same fallback limits_config() uses.
            m.push_back(formatted("  Port        : %d\n",
                                  t < static_cast<int>(tcpPorts.size()) ? tcpPorts[t] : 1));
        }
        m.push_back("  Slave Timeout   : 100\n");
        m.push_back("  Poll delay   : 10\n");
        m.push_back("------------------------------\n");
    }
    m.push_back("=== Loaded Modbus Strings (100) ===\n");
    for (int s = 0; s < kLimitStrings; ++s) {
        // Strings go round the ten interfaces in turn: string 7 has owner 7, which is tcp2, and
        // string 12 has owner 2, which is rtu2.
        const int owner = s % (kLimitSerial + kLimitTcp);
        const bool tcp = owner >= kLimitSerial;
        m.push_back(formatted("String[%d]:\n", s));
        m.push_back(formatted("  Name\t\t\t\t\t: str%d\n", s));
        m.push_back(formatted("  Slave ID\t\t\t\t: %d\n", 1 + s % 247));
        m.push_back("  Function Code\t\t\t: 3\n");
        m.push_back(formatted("  Start Address\t\t\t: %d\n", 100 * s));
        m.push_back("  Register Count\t\t: 40\n");
        m.push_back(formatted("  Interface Type\t\t: %s\n", tcp ? "TCP" : "RTU"));
        m.push_back(tcp ? formatted("  Interface Name\t\t: tcp%d\n", owner - kLimitSerial)
                        : formatted("  Interface Name\t\t: rtu%d\n", owner));
        m.push_back(formatted("  Data Type\t\t\t\t: %d\n", s % 20));
        m.push_back("  string write flag     : 0\n");
        m.push_back("  string Enble/disable     : 1\n");
        m.push_back("----------------------------------\n");
    }
    const int perString = kLimitTags / kLimitStrings;
    m.push_back("=== Loaded Tags (4000) ===\n");
    for (int t = 0; t < kLimitTags; ++t) {
        m.push_back(formatted("Tag [%d]:\n", t));
        m.push_back(formatted("  Name       : tag%d\n", t));
        m.push_back("  Type       : 4\n");
        // Addresses start at 100 times the string's number: tag 41 is the second of string 1 and
        // gets 101, the last tag, 3999, gets 9900 + 39 = 9939.
        m.push_back(formatted("  Address    : %d\n", 100 * (t / perString) + t % perString));
        m.push_back("  Period     : 1000 ms\n");
        m.push_back("  Init Value : 1.50\n");
        m.push_back("  Class      : 1\n");
        m.push_back("  Log Enable : 0\n");
        m.push_back(formatted("  ModbusStr  : str%d\n", t / perString));
        m.push_back("  Quality    : 0\n");
        m.push_back("  Retain     : 0\n");
        m.push_back("------------------------------\n");
    }
    for (int s = 0; s < kLimitStrings; ++s) {
        m.push_back(formatted("ModbusStr [str%d] has %d tag(s). Indices: ", s, perString));
        // String 2 owns tags 80 to 119. Each index is a separate message with a trailing space,
        // and the newline follows as one more.
        for (int k = 0; k < perString; ++k) m.push_back(formatted("%d ", s * perString + k));
        m.push_back("\n");
    }
    std::vector<LogLine> lines;
    lines.reserve(m.size());
    // The texts are moved, not copied; m is not read again afterwards.
    for (std::string& text : m) lines.push_back(LogLine{"DEBUG", std::move(text)});
    return lines;
}
