// Test fixture for the poll cycle: the kit's tables, then setup and one poll thread per connection,
// stopped and joined at the end. Test thread only; tags are read under their locks.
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
#include "support/tables.h"
#include "support/wait.h"
#include "test_slave.h"

struct TagView {
    double value;
    uint8_t quality;
    uint8_t status;
    int64_t timestamp;
};

class PollFixture : public ::testing::Test, public mbm_test::Tables {
  protected:
    void SetUp() override {
        Logger::init();
        Logger::setLevel(Logger::DEBUG);
        Logger::clearHistory();
        set_run_flag(true);
        clear_tables();
    }

    void TearDown() override {
        stop_run();
        Logger::shutdown();
    }

    // The kit's tag, its start given in place: Init, Retain and the status it starts with.
    static int add_tag(const char* name, int stringIndex, uint32_t address, double init = 0.0,
                       uint8_t retain = 0, uint8_t status = 0) {
        TagStart start;
        start.init = init;
        start.retain = retain;
        start.status = status;
        return Tables::add_tag(name, stringIndex, address, start);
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
