// Test fixture for the tag requests: fills the runtime tables directly (no loader, no poll
// threads) and captures standard output around a call. Test thread only, unless a test says so.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "IDDriver.h"
#include "common/stdout_capture.h"
#include "driver/runtime_tables.h"
#include "logging/logger.h"
#include "tags/tag_requests.h"

// The tag tests capture standard output with the shared helper.
using CapturedStdout = StdoutCapture;

struct TagState {
    double value;
    uint8_t quality;
    uint8_t status;
    int64_t timestamp;
};

class TagTables : public ::testing::Test {
  public:
    static constexpr uint16_t kPoison = 0xAAAA;

    void SetUp() override {
        Logger::init();
        Logger::setLevel(Logger::DEBUG);
        Logger::clearHistory();
        Re_init_all_globle_variable();
        clear_tags_from(g_tagSet, 0);
        g_tagSet.count.store(0);
        ModbusDrvRunning.store(true);
        add_interface("tcp1");
    }
    void TearDown() override {
        Logger::shutdown();
        Logger::setLevel(Logger::INFO);
    }

    // A TCP interface, by default with a connection record as setup makes one (no context: no
    // poll thread runs here), so its strings count as served.
    static void add_interface(const char* name, bool withConnection = true) {
        const int index = g_interfaceCount.load();
        InterfaceRecord& r = g_interfaces[index];
        r.clear();
        r.type = INTERFACE_TCP;
        std::strncpy(r.Name, name, sizeof r.Name - 1);
        g_interfaceCount.store(index + 1);
        if (!withConnection) return;
        const int c = g_connectionCount.load();
        g_connections[c].context = nullptr;
        g_connections[c].interfaceCopy = r;
        g_connections[c].isTcp = 1;
        g_connectionCount.store(c + 1);
    }

    // A string whose slot data is poisoned, so a test sees every word the write sets or leaves.
    static int add_string(const char* name, uint32_t fc = 3, uint8_t dataType = 4,
                          uint8_t enable = 1, const char* interfaceName = "tcp1") {
        const int index = g_strCount.load();
        ModbusStringRecord& s = g_modbusStrs[index];
        clear_string_record(s);
        std::strncpy(s.Name, name, sizeof s.Name - 1);
        std::strncpy(s.InterfaceName, interfaceName, sizeof s.InterfaceName - 1);
        s.SlaveID = 1;
        s.FunctionCode = fc;
        s.No = 100;
        s.DataType = dataType;
        s.Enable = enable;
        for (auto& slot : s.pendingData) {
            for (uint16_t& word : slot) word = kPoison;
        }
        g_strCount.store(index + 1);
        return index;
    }

    // A tag linked to stringIndex as the loader links it (-1: linked to none, ModbusStr kept).
    static int add_tag(const char* name, int stringIndex, uint32_t address,
                       const char* modbusStr = nullptr) {
        const int handle = g_tagSet.count.load();
        TagRecord& t = g_tagSet.tags[handle];
        clear_tag_record(t);
        std::strncpy(t.Name, name, sizeof t.Name - 1);
        t.Address = address;
        t.strIndex = stringIndex;
        const char* text = modbusStr != nullptr ? modbusStr : g_modbusStrs[stringIndex].Name;
        // Cut like the loader cuts it: at most 63 characters.
        std::memcpy(t.ModbusStr, text, strnlen(text, sizeof t.ModbusStr - 1));
        if (stringIndex >= 0 && stringIndex < g_strCount.load()) {
            ModbusStringRecord& s = g_modbusStrs[stringIndex];
            s.tagIndex[s.tagCount++] = handle;
        }
        g_tagSet.count.store(handle + 1);
        return handle;
    }

    static void set_tag(int handle, double value, uint8_t quality, int64_t timestamp) {
        TagRecord& t = g_tagSet.tags[handle];
        std::lock_guard<std::mutex> guard(t.lock);
        t.value = value;
        t.quality = quality;
        t.timestamp = timestamp;
    }

    static TagState tag(int handle) {
        TagRecord& t = g_tagSet.tags[handle];
        std::lock_guard<std::mutex> guard(t.lock);
        return {t.value, t.quality, t.status, t.timestamp};
    }

    // Empties a string's queue as its poll thread does after a drain.
    static void drain(int stringIndex) {
        ModbusStringRecord& s = g_modbusStrs[stringIndex];
        std::lock_guard<std::mutex> guard(s.lock);
        s.pendingCount = 0;
        s.writePending.store(0);
    }

    struct Written {
        int result;
        std::string out;
    };
    static Written write(int handle, double value, uint8_t quality, int64_t timestamp) {
        ExternTagData data{value, quality, timestamp};
        CapturedStdout capture;
        const int result = write_tag_fun(handle, &data);
        return {result, capture.text()};
    }

    static std::string four_lines(int handle, const char* value, int quality, long timestamp) {
        return "Tag Handle: " + std::to_string(handle) + "\nValue: " + value +
               "\nQuality: " + std::to_string(quality) +
               "\nTimestamp: " + std::to_string(timestamp) + "\n";
    }

    // Standard output without the logger's lines (the logging thread prints to it too).
    static std::string without_log_lines(const std::string& out) {
        std::istringstream in(out);
        std::string line, kept;
        while (std::getline(in, line)) {
            if (line.empty() || line == "\r" ||
                line.find("[ModbusMasterDriver]") != std::string::npos)
                continue;
            kept += line + "\n";
        }
        return kept;
    }

    // Log history lines holding text; complete once the logger is drained.
    static int log_count(const std::string& text) {
        Logger::shutdown();
        Logger::init();
        int n = 0;
        for (const std::string& line : Logger::history()) {
            if (line.find(text) != std::string::npos) ++n;
        }
        return n;
    }
};
