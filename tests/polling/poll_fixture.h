// Test fixture for the poll cycle: fills the tables directly, runs setup and one poll thread per
// connection, then stops and joins them. Test thread only; tags are read under their locks.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "IDDriver.h"
#include "driver/run_control.h"
#include "driver/runtime_tables.h"
#include "logging/logger.h"
#include "polling/connection_setup.h"
#include "polling/poll_cycle.h"
#include "test_slave.h"

struct TagView {
    double value;
    uint8_t quality;
    uint8_t status;
    int64_t timestamp;
};

class PollFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        Logger::init();
        Logger::setLevel(Logger::DEBUG);
        Logger::clearHistory();
        set_run_flag(true);
        Re_init_all_globle_variable();
        g_tagSet.count.store(0);
    }

    void TearDown() override {
        stop_run();
        Logger::shutdown();
    }

    int add_tcp_interface(const char* name, int port, int timeoutMs = 200, int pollDelayMs = 0,
                          const char* ip = "127.0.0.1") {
        const int index = g_interfaceCount.load();
        InterfaceRecord& r = g_interfaces[index];
        r.clear();
        r.type = INTERFACE_TCP;
        std::strncpy(r.Name, name, sizeof r.Name - 1);
        std::strncpy(r.IP, ip, sizeof r.IP - 1);
        r.Port = port;
        r.SlaveTimeout = timeoutMs;
        r.PollDelay = pollDelayMs;
        g_interfaceCount.store(index + 1);
        return index;
    }

    int add_serial_interface(const char* name, const std::string& device, int timeoutMs = 200,
                             int baud = 115200) {
        const int index = g_interfaceCount.load();
        InterfaceRecord& r = g_interfaces[index];
        r.clear();
        r.type = INTERFACE_SERIAL;
        std::strncpy(r.Name, name, sizeof r.Name - 1);
        std::strncpy(r.COMPort, device.c_str(), sizeof r.COMPort - 1);
        r.BaudRate = baud;
        r.DataBit = 8;
        r.StopBit = 1;
        r.ParityBit = 'N';
        r.SlaveTimeout = timeoutMs;
        g_interfaceCount.store(index + 1);
        return index;
    }

    int add_string(const char* name, const char* interfaceName, uint32_t slave, uint32_t fc,
                   uint32_t start, uint32_t no, uint8_t dataType = 4, uint8_t enable = 1) {
        const int index = g_strCount.load();
        ModbusStringRecord& s = g_modbusStrs[index];
        clear_string_record(s);
        std::strncpy(s.Name, name, sizeof s.Name - 1);
        std::strncpy(s.InterfaceName, interfaceName, sizeof s.InterfaceName - 1);
        s.SlaveID = slave;
        s.FunctionCode = fc;
        s.StartAddr = start;
        s.No = no;
        s.DataType = dataType;
        s.Enable = enable;
        g_strCount.store(index + 1);
        return index;
    }

    int add_tag(const char* name, int stringIndex, uint32_t address, double init = 0.0,
                uint8_t retain = 0, uint8_t quality = 0) {
        const int handle = g_tagSet.count.load();
        TagRecord& t = g_tagSet.tags[handle];
        clear_tag_record(t);
        std::strncpy(t.Name, name, sizeof t.Name - 1);
        t.Address = address;
        t.initValue = init;
        t.Retain = retain;
        t.status = quality;
        t.strIndex = stringIndex;
        ModbusStringRecord& s = g_modbusStrs[stringIndex];
        std::strncpy(t.ModbusStr, s.Name, sizeof t.ModbusStr - 1);
        s.tagIndex[s.tagCount++] = handle;
        g_tagSet.count.store(handle + 1);
        return handle;
    }

    // Queues one pending write as the host's write request would.
    static void queue_write(int stringIndex, uint16_t address, std::vector<uint16_t> words,
                            uint8_t count) {
        ModbusStringRecord& s = g_modbusStrs[stringIndex];
        std::lock_guard<std::mutex> guard(s.lock);
        const int k = s.pendingCount;
        s.pendingAddress[k] = address;
        s.pendingRegCount[k] = count;
        for (std::size_t i = 0; i < words.size(); ++i) s.pendingData[k][i] = words[i];
        s.pendingCount = static_cast<uint8_t>(k + 1);
        s.writePending.store(1);
    }

    static TagView tag(int handle) {
        TagRecord& t = g_tagSet.tags[handle];
        std::lock_guard<std::mutex> guard(t.lock);
        return {t.value, t.quality, t.status, t.timestamp};
    }

    // Connection setup, the unserved-string marking, and one poll thread per connection.
    void start_run() {
        initialize_modbus_connections();
        mark_unserved_strings();
        for (int i = 0; i < g_connectionCount.load(); ++i) {
            threads_.emplace_back(modbus_thread_func, &g_connections[i]);
        }
    }

    // Lowers the run flag, joins the poll threads and releases the contexts. Idempotent.
    void stop_run() {
        set_run_flag(false);
        for (std::thread& t : threads_) t.join();
        threads_.clear();
        release_modbus_connections();
    }

    // Lines of the log history holding text (complete once the logger is drained: call after
    // stop_run() and drain_log()).
    static int log_count(const std::string& text) {
        int n = 0;
        for (const std::string& line : Logger::history()) {
            if (line.find(text) != std::string::npos) ++n;
        }
        return n;
    }
    static void drain_log() {
        Logger::shutdown();
        Logger::init();
    }

    bool wait_tag(int handle, const std::function<bool(const TagView&)>& predicate,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
        return mbm_test::wait_until([&] { return predicate(tag(handle)); }, timeout);
    }

    std::vector<std::thread> threads_;
};
