// Test helper: a host's view of one driver, the built plug-in loaded with dlopen, run in a scratch
// working directory (where modbus_master.log goes) on a configuration with one TCP interface and
// one tag. Used by the test thread; host threads of a test may call read() at any time.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "support/config_xml.h"
#include "support/plugin.h"
#include "support/scratch_dir.h"
#include "support/wait.h"

namespace hostrun {

using namespace std::chrono_literals;
using mbm_test::Plugin;
using mbm_test::read_file;
using mbm_test::wait_until;

inline int count_of(const std::string& text, const std::string& piece) {
    int n = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

// What a configuration holds; the tag reads holding register 0 of the slave at port.
struct RunOptions {
    int logLevel = 1;
    int fileLogging = 0;
    int port = 1;
    std::string tagName = "t0";  // XML text: entities such as &#10; are the loader's to expand
    int tagQuality = 0;
};

inline std::string config_text(const RunOptions& o) {
    return mbm_test::ConfigXml()
        .drv({{"LogLevel", o.logLevel}, {"FileLogging", o.fileLogging}})
        .tcp("slave", o.port, {{"SlaveTimeout", 300}, {"PollDelay", 20}})
        .str("s", "slave")
        .tag(o.tagName, 0, "s", {{"Quality", o.tagQuality}})
        .text();
}

class HostRun : public ::testing::Test {
  protected:
    void SetUp() override {
        oldCwd_ = getcwd(nullptr, 0);
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        plugin_ = std::make_unique<Plugin>();
        driver_ = plugin_->create();
    }
    void TearDown() override {
        if (driver_ != nullptr) {
            driver_->stop();
            plugin_->destroy(driver_);
        }
        plugin_.reset();
        if (oldCwd_ != nullptr && chdir(oldCwd_) != 0) ADD_FAILURE() << "cannot go back";
        std::free(oldCwd_);
    }

    std::string write_config(const RunOptions& options, const std::string& name = "config.xml") {
        return scratch_.write(name, config_text(options));
    }
    ExternTagData read(int handle = 0) {
        ExternTagData data{};
        driver_->readTag(handle, &data);
        return data;
    }
    // Stops the run and says how long the host waited for it.
    std::chrono::steady_clock::duration timed_stop() {
        const auto start = std::chrono::steady_clock::now();
        driver_->stop();
        return std::chrono::steady_clock::now() - start;
    }
    std::string log_path() const { return dir_ + "/modbus_master.log"; }

    mbm_test::ScratchDir scratch_{"mbm-hostrun"};  // removed after TearDown has left it
    const std::string dir_ = scratch_.path();
    char* oldCwd_ = nullptr;
    std::unique_ptr<Plugin> plugin_;
    IDDriver* driver_ = nullptr;
};

}  // namespace hostrun
