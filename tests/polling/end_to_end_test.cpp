// End to end through the plug-in (dlopen, as a host): decoded values from pymodbus, bad quality
// while it is silent and values back after; link state on a "SYSConfig" tag. Test thread only.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "pymodbus_slave.h"
#include "support/config_xml.h"
#include "support/plugin.h"
#include "support/wait.h"
#include "test_slave.h"

using namespace mbm_test;
using namespace std::chrono_literals;

namespace {

// One string per DataType code over registers 0..1 (0x1234, 0x5678) or 2..3 (0xFEDC, 0xBA98),
// spread over three interfaces so that their poll threads read in parallel.
struct Case {
    int dataType;
    int start;
    double expected;
};
const Case kCases[] = {
    {4, 0, 4660},
    {3, 0, 13330},
    {6, 0, 1450709556},
    {7, 0, 873625686},
    {8, 0, 2018915346},
    {9, 0, 305419896},
    {14, 0, 68189266378752.0},
    {15, 0, 1.3641087548421638e-07},
    {16, 0, 1.7378244361449504e+34},
    {17, 0, 5.690456613903524e-28},
    {18, 0, 18},
    {19, 0, 52},
    {2, 2, -292},
    {12, 2, 2562383102},
    {8, 2, -1732584194},
};
constexpr int kInterfaces = 3;

std::string config_for(int port) {
    ConfigXml x;
    x.drv({{"LogLevel", 1}, {"FileLogging", 0}});
    for (int i = 0; i < kInterfaces; ++i) {
        x.tcp("py" + std::to_string(i), port, {{"SlaveTimeout", 300}, {"PollDelay", 0}});
    }
    for (int n = 0; n < static_cast<int>(std::size(kCases)); ++n) {
        const Case& c = kCases[n];
        const std::string name = "s" + std::to_string(n);
        x.str(name, "py" + std::to_string(n % kInterfaces),
              {{"StartAddr", c.start},
               {"No", 2},
               {"InterfaceType", "TCP"},
               {"DataType", c.dataType}});
        x.tag("t" + std::to_string(n), c.start, name,
              {{"Init", -1}, {"Quality", 0}, {"Retain", 0}});
    }
    return x.text();
}

bool same(double a, double b) {
    return a == b || std::fabs(a - b) <= std::fabs(b) * 1e-12;
}

class EndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        slave_ =
            std::make_unique<PymodbusSlave>(std::vector<uint16_t>{0x1234, 0x5678, 0xFEDC, 0xBA98});
        ASSERT_TRUE(slave_->ok());
        path_ = "/tmp/mbm-e2e-" + std::to_string(getpid()) + ".xml";
        std::ofstream(path_) << config_for(slave_->port());
        plugin_ = std::make_unique<Plugin>();
        driver_ = plugin_->create();
        ASSERT_NE(driver_, nullptr);
    }
    void TearDown() override {
        if (driver_ != nullptr) plugin_->destroy(driver_);
        if (!path_.empty()) unlink(path_.c_str());
    }
    ExternTagData read(int handle) {
        ExternTagData data{};
        EXPECT_EQ(driver_->readTag(handle, &data), 0);
        return data;
    }
    bool all_tags(const std::function<bool(int, const ExternTagData&)>& predicate,
                  std::chrono::milliseconds timeout) {
        return wait_until(
            [&] {
                for (int i = 0; i < static_cast<int>(std::size(kCases)); ++i) {
                    if (!predicate(i, read(i))) return false;
                }
                return true;
            },
            timeout);
    }
    std::unique_ptr<PymodbusSlave> slave_;
    std::unique_ptr<Plugin> plugin_;
    IDDriver* driver_ = nullptr;
    std::string path_;
};

TEST_F(EndToEnd, HostReadsDecodedValuesLosesThemToASilentSlaveAndGetsThemBack) {
    const auto good = [](int i, const ExternTagData& d) {
        return d.quality == 0 && d.timestamp != 0 && same(d.value, kCases[i].expected);
    };
    ASSERT_TRUE(driver_->start(path_));
    // A pass over five strings takes about 5 x 100 ms + 500 ms; two passes with room to spare.
    EXPECT_TRUE(all_tags(good, 4000ms));
    for (int i = 0; i < static_cast<int>(std::size(kCases)); ++i) {
        EXPECT_TRUE(same(read(i).value, kCases[i].expected))
            << "DataType " << kCases[i].dataType << " read " << read(i).value;
    }

    slave_->set_fault(Fault::Silent);
    EXPECT_TRUE(all_tags(
        [](int, const ExternTagData& d) { return d.quality == 0x40 && d.value == -1.0; }, 6000ms));

    slave_->set_fault(Fault::None);
    EXPECT_TRUE(all_tags(good, 8000ms));
    driver_->stop();
}

// The host's view of link supervision: a "SYSConfig" tag follows the TCP link that the slave
// resets under the driver, and the value tag follows the slave again after the reconnect.
TEST(EndToEndLink, SysConfigTagShowsTheLinkDropAndReturn) {
    auto slave = TestSlave::tcp();
    ASSERT_TRUE(slave);
    slave->set_register(7, 70);
    const std::string path = "/tmp/mbm-e2e-link-" + std::to_string(getpid()) + ".xml";
    ConfigXml()
        .tcp("plc", slave->port(), {{"SlaveTimeout", 300}, {"PollDelay", 0}})
        .sys_config()
        .str("s", "plc", {{"StartAddr", 7}})
        .sys_tag("plc")
        .tag("v", 7, "s")
        .write(path);
    Plugin plugin;
    IDDriver* driver = plugin.create();
    ASSERT_NE(driver, nullptr);
    const auto value_of = [&](int handle) {
        ExternTagData data{};
        driver->readTag(handle, &data);
        return data.value;
    };
    ASSERT_TRUE(driver->start(path));
    EXPECT_TRUE(wait_until([&] { return value_of(1) == 70 && value_of(0) == 1.0; }, 10000ms));
    slave->drop_connections();
    EXPECT_TRUE(wait_until([&] { return value_of(0) == 0.0; }, 10000ms));
    EXPECT_TRUE(wait_until([&] { return value_of(0) == 1.0; }, 10000ms));
    slave->set_register(7, 71);
    EXPECT_TRUE(wait_until([&] { return value_of(1) == 71; }, 10000ms));
    EXPECT_EQ(slave->accepted_connections(), 2);
    plugin.destroy(driver);
    unlink(path.c_str());
}

}  // namespace
