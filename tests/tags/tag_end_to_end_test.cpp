// Tag writes end to end: the plug-in loaded with dlopen as a host does, a configuration file, and
// a real slave on loopback; the write reaches the slave, the next read shows what it reports.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "pymodbus_slave.h"
#include "support/config_xml.h"
#include "support/plugin.h"
#include "support/wait.h"
#include "test_slave.h"

using namespace mbm_test;
using namespace std::chrono_literals;

namespace {

// Handles: the tags in file order.
constexpr int kWide = 0;    // holding registers 100..101, DataType 9 (ABCD both ways)
constexpr int kNarrow = 1;  // holding register 110, DataType 4 (written byte-exchanged)
constexpr int kCoil = 2;    // coil 6, DataType 1
constexpr int kInput = 3;   // input register 120: never writable
constexpr int kTagCount = 4;

std::string config_for(int port) {
    return ConfigXml()
        .drv({{"LogLevel", 1}, {"FileLogging", 0}})
        .tcp("slave", port, {{"SlaveTimeout", 300}, {"PollDelay", 0}})
        .str("wide", "slave", {{"StartAddr", 100}, {"No", 2}, {"DataType", 9}})
        .str("narrow", "slave", {{"StartAddr", 110}})
        .str("coils", "slave", {{"FunctionCode", 1}, {"StartAddr", 5}, {"No", 2}, {"DataType", 1}})
        .str("inputs", "slave", {{"FunctionCode", 4}, {"StartAddr", 120}})
        .tag("wide", 100, "wide")
        .tag("narrow", 110, "narrow")
        .tag("coil", 6, "coils", {{"Type", "DI"}})
        .tag("input", 120, "inputs")
        .text();
}

class TagEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = "/tmp/mbm-tags-e2e-" + std::to_string(getpid()) + ".xml";
        plugin_ = std::make_unique<Plugin>();
        driver_ = plugin_->create();
        ASSERT_NE(driver_, nullptr);
    }
    void TearDown() override {
        if (driver_ != nullptr) {
            driver_->stop();
            plugin_->destroy(driver_);
        }
        std::remove(path_.c_str());
    }
    void start(int port) {
        std::ofstream(path_) << config_for(port);
        ASSERT_TRUE(driver_->start(path_));
    }
    ExternTagData read(int handle) {
        ExternTagData data{};
        EXPECT_EQ(driver_->readTag(handle, &data), 0);
        return data;
    }
    int write(int handle, double value, uint8_t quality = 0) {
        ExternTagData data{value, quality, 1};
        return driver_->writeTag(handle, &data);
    }
    // True once every tag has been read well at least once.
    bool polled() {
        return wait_until(
            [&] {
                for (int h = 0; h < kTagCount; ++h) {
                    const ExternTagData d = read(h);
                    if (d.timestamp == 0 || d.quality != 0) return false;
                }
                return true;
            },
            5000ms);
    }

    std::string path_;
    std::unique_ptr<Plugin> plugin_;
    IDDriver* driver_ = nullptr;
};

const Request* find_write(const std::vector<Request>& writes, int function, int address) {
    for (const Request& r : writes) {
        if (r.function == function && r.address == address) return &r;
    }
    return nullptr;
}

TEST_F(TagEndToEnd, WritesReachTheSlaveWithTheirFunctionCodeAndTheNextReadShowsTheSlave) {
    auto slave = TestSlave::tcp();
    ASSERT_TRUE(slave);
    slave->set_input_register(120, 9);
    start(slave->port());
    ASSERT_TRUE(polled());

    const int64_t before = plugin_->getTime();
    // Quality 192 marks the host's values; only a good read sets it back to 0.
    EXPECT_EQ(write(kWide, 305419896, 192), 0);
    EXPECT_EQ(write(kNarrow, 4660, 192), 0);
    EXPECT_EQ(write(kCoil, 1, 192), 0);
    // Refused: an input-register string is never written, a handle past the tags holds none.
    EXPECT_EQ(write(kInput, 5, 192), -1);
    EXPECT_EQ(write(kTagCount, 5), -1);

    ASSERT_TRUE(wait_until([&] { return slave->writes().size() >= 3; }, 5000ms));
    const std::vector<Request> writes = slave->writes();
    EXPECT_EQ(writes.size(), 3u);
    const Request* wide = find_write(writes, 16, 100);
    ASSERT_NE(wide, nullptr);
    EXPECT_EQ(wide->values, (std::vector<uint16_t>{0x1234, 0x5678}));
    const Request* narrow = find_write(writes, 6, 110);
    ASSERT_NE(narrow, nullptr);
    EXPECT_EQ(narrow->values, (std::vector<uint16_t>{0x3412}));
    const Request* coil = find_write(writes, 5, 6);
    ASSERT_NE(coil, nullptr);
    EXPECT_EQ(coil->values, (std::vector<uint16_t>{0xFF00}));

    // The next good read replaces the host's values with the slave's: DataType 4 reads the
    // exchanged bytes back as 0x3412, the refused write to the input register gives way to the
    // slave's 9, and the host's quality 192 to 0.
    const auto shows_slave = [&] {
        const ExternTagData w = read(kWide), n = read(kNarrow), c = read(kCoil), i = read(kInput);
        return w.value == 305419896 && n.value == 0x3412 && c.value == 1.0 && i.value == 9 &&
               w.quality == 0 && n.quality == 0 && c.quality == 0 && i.quality == 0 &&
               w.timestamp >= before && n.timestamp >= before && c.timestamp >= before;
    };
    EXPECT_TRUE(wait_until(shows_slave, 5000ms));
    EXPECT_EQ(slave->holding_register(100), 0x1234);
    EXPECT_TRUE(slave->coil(6));
    EXPECT_EQ(slave->writes().size(), 3u);  // nothing went to the input register or beyond
}

// The same round trip against an independent slave implementation.
TEST_F(TagEndToEnd, ValueWrittenToPymodbusSlaveReadsBackAfterTheNextPass) {
    PymodbusSlave slave({});
    ASSERT_TRUE(slave.ok());
    std::ofstream(path_) << config_for(slave.port());
    ASSERT_TRUE(driver_->start(path_));
    ASSERT_TRUE(polled());
    EXPECT_EQ(read(kWide).value, 0);

    EXPECT_EQ(write(kWide, -123456789, 192), 0);
    EXPECT_EQ(write(kCoil, 1, 192), 0);
    EXPECT_TRUE(wait_until(
        [&] {
            const ExternTagData w = read(kWide), c = read(kCoil);
            return w.value == -123456789 && w.quality == 0 && c.value == 1.0 && c.quality == 0;
        },
        5000ms));
}

}  // namespace
