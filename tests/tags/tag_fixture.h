// Test fixture for the tag requests: fills the runtime tables with the kit's builder (no loader, no
// poll threads) and captures standard output around a call. Test thread only, unless a test says
// so.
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
#include "support/tables.h"
#include "tags/tag_requests.h"

// The tag tests capture standard output with the shared helper.
using CapturedStdout = StdoutCapture;

struct TagState {
    double value;
    uint8_t quality;
    uint8_t status;
    int64_t timestamp;
};

class TagTables : public ::testing::Test, public mbm_test::Tables {
  public:
    static constexpr uint16_t kPoison = 0xAAAA;

    void SetUp() override {
        Logger::init();
        Logger::setLevel(Logger::DEBUG);
        Logger::clearHistory();
        clear_tables();
        ModbusDrvRunning.store(true);
        // With a connection record but no context: its strings count as served, no poll
        // thread runs.
        add_connection(add_interface(INTERFACE_TCP, "tcp1"));
    }
    void TearDown() override {
        Logger::shutdown();
        Logger::setLevel(Logger::INFO);
    }

    // A string of 100 registers of slave 1 whose slot data is poisoned, so a test sees every
    // word the write sets or leaves.
    static int add_string(const char* name, uint32_t fc = 3, uint8_t dataType = 4,
                          uint8_t enable = 1, const char* interfaceName = "tcp1") {
        const int index = Tables::add_string(name, interfaceName, 1, fc, 0, 100, dataType, enable);
        for (auto& slot : g_modbusStrs[index].pendingData) {
            for (uint16_t& word : slot) word = kPoison;
        }
        return index;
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
