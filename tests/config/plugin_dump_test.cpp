// The dump as a host sees it: the built plug-in loaded with dlopen and started at LogLevel 2 on a
// configuration at the table limits, its standard output captured. Single test thread.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/stdout_capture.h"
#include "config/config_files.h"
#include "config/limits_dump.h"
#include "config/log_lines.h"
#include "support/free_port.h"
#include "support/plugin.h"

namespace {

// What has reached the captured standard output so far.
std::string printed_so_far() {
    std::fflush(stdout);
    std::ifstream in("/proc/self/fd/1");
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

bool wait_for_output(const std::string& piece, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (printed_so_far().find(piece) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

TEST(ConfigPluginDumpTest, DumpAtTheLimitsReachesStandardOutputComplete) {
    std::vector<int> ports;
    for (int i = 0; i < kLimitTcp; ++i) ports.push_back(mbm_test::free_tcp_port());
    const ScratchFile file(limits_config(2, ports));
    const std::vector<LogLine> expected = expected_limits_dump(ports);

    std::string out;
    {
        mbm_test::Plugin plugin;
        StdoutCapture capture;
        IDDriver* driver = plugin.create();
        EXPECT_TRUE(driver->start(file.path()));
        // The supervisor starts after the whole configuration is loaded and dumped.
        EXPECT_TRUE(wait_for_output("modbus master proccess task start", std::chrono::seconds(60)));
        plugin.destroy(driver);
        out = capture.text();
    }

    const std::vector<LogLine> messages = messages_of_stdout(out);
    std::size_t first = 0;
    while (first < messages.size() && !(messages[first] == expected.front())) ++first;
    ASSERT_LT(first, messages.size()) << "no dump header on standard output";
    ASSERT_GE(messages.size() - first, expected.size()) << "the dump is cut short";
    for (std::size_t i = 0; i < expected.size(); ++i)
        ASSERT_EQ(messages[first + i], expected[i]) << "dump message " << i;

    // 10 interfaces, 100 strings, 4000 tags and 100 tag lists: 111 + 1201 + 48001 + 4200.
    EXPECT_EQ(expected.size(), 53513u);
    std::size_t debugLines = 0;
    for (std::size_t at = out.find("] [DEBUG] [TID:"); at != std::string::npos;
         at = out.find("] [DEBUG] [TID:", at + 1))
        ++debugLines;
    EXPECT_GE(debugLines, expected.size());
}

}  // namespace
