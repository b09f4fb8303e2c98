// Test helper: a `simulate` child with known values and the configuration that reads them, and
// the small readers of the tool's table. One test thread; free loopback ports only.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "config_fixtures.h"
#include "support/free_port.h"
#include "tool_process.h"

namespace tooltest {

inline constexpr const char* kValues =
    "holding 0 1234\n"
    "holding 10 305419896 u32-abcd\n"
    "holding 20 -7 s32-abcd\n"
    "input 0 3.5 f32-cdab\n"
    "coil 2 1\n";

// The simulator's layout: one string per DataType code, and a refreshed link tag; then strings
// no poll thread reads (disabled, on no interface) and a tag outside its string's block.
inline std::string live_config(int port) {
    ConfigParts p;
    p.tcp = tcp_interface("a", port);
    p.strings = str("words", 3, 0, 2, 4) + str("energy", 3, 10, 2, 13) +
                str("target", 3, 20, 2, 9) + str("volts", 4, 0, 2, 14) + str("relays", 1, 0, 4, 1) +
                str("raw", 3, 30, 1, 0) + sys_config_str() + str("off", 3, 40, 2, 4, "a", 0) +
                str("lost", 3, 50, 2, 4, "nowhere");
    p.tags = tag("counter", 0, "words") + tag("energy", 10, "energy") +
             tag("target", 20, "target") + tag("volts", 0, "volts") + tag("relay", 2, "relays") +
             tag("raw", 30, "raw") + tag("a", 0, "SYSConfig") + tag("off_tag", 40, "off") +
             tag("lost_tag", 50, "lost") + tag("beyond", 5, "words");
    return config_xml(p);
}

// The words of the table row of the named tag, empty when there is none.
inline std::vector<std::string> row_of(const std::string& table, const std::string& name) {
    std::istringstream lines(table);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::vector<std::string> row;
        for (std::string w; words >> w;) row.push_back(w);
        if (row.size() >= 4 && row[1] == name) return row;
    }
    return {};
}

class AgainstSimulator : public ::testing::Test {
  protected:
    void SetUp() override {
        simulator_ = std::make_unique<Simulator>(dir_.write("v.txt", kValues));
        ASSERT_GT(simulator_->port(), 0)
            << simulator_->process().out() << simulator_->process().err();
        config_ = dir_.write("live.xml", live_config(simulator_->port()));
    }
    void TearDown() override {
        simulator_->process().signal(SIGINT);
        EXPECT_EQ(simulator_->process().wait(5000), 0) << "simulate must stop cleanly on Ctrl-C";
    }

    mbm_test::ScratchDir dir_;
    std::unique_ptr<Simulator> simulator_;
    std::string config_;
};

}  // namespace tooltest
