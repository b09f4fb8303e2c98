// Test helper: a host's view of one driver, the built plug-in loaded with dlopen, run in a scratch
// working directory (where modbus_master.log goes) on a configuration with one TCP interface and
// one tag. Used by the test thread; host threads of a test may call read() at any time.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "common/plugin.h"

namespace hostrun {

using namespace std::chrono_literals;

inline std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

inline bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return done();
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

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
    std::ostringstream x;
    x << "<?xml version=\"1.0\"?>\n<Options>\n  <Drv LogLevel=\"" << o.logLevel
      << "\" FileLogging=\"" << o.fileLogging << "\"/>\n"
      << "  <tcp><interface Name=\"slave\" IP=\"127.0.0.1\" Port=\"" << o.port
      << "\" SlaveTimeout=\"300\" PollDelay=\"20\"/></tcp>\n"
      << "  <modbusStr><str Name=\"s\" SlaveID=\"1\" FunctionCode=\"3\" StartAddr=\"0\" No=\"1\" "
         "InterfaceName=\"slave\" DataType=\"4\" Enable=\"1\"/></modbusStr>\n"
      << "  <Tags><Tag Name=\"" << o.tagName << "\" Type=\"AI\" Address=\"0\" Quality=\""
      << o.tagQuality << "\" ModbusStr=\"s\"/></Tags>\n</Options>\n";
    return x.str();
}

class HostRun : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/mbm-hostrun-XXXXXX";
        dir_ = mkdtemp(pattern);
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
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }

    std::string write_config(const RunOptions& options, const std::string& name = "config.xml") {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path) << config_text(options);
        return path;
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

    std::string dir_;
    char* oldCwd_ = nullptr;
    std::unique_ptr<Plugin> plugin_;
    IDDriver* driver_ = nullptr;
};

}  // namespace hostrun
