// Loads the driver plug-in with dlopen and resolves its entry points, exactly as a host does.
// Main thread only: open, create, start, stop and destroy all happen there.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "IDDriver.h"

namespace host {

// The environment variable that overrides the built-in plug-in path (--plugin wins over it).
constexpr const char* kPluginEnvVar = "MBM_PLUGIN";

constexpr const char* kPluginFileName = "libModbusMasterDriver.so";

// Where an installed tool's plug-in lies: the library folder of the tool's own prefix
// (/usr/bin/mbm-host: /usr/lib/libModbusMasterDriver.so). Empty when the tool cannot name itself.
std::string installed_plugin_path();
// --plugin PATH if given, else $MBM_PLUGIN, else the plug-in installed beside the tool when there
// is one, else the plug-in of this build.
std::string plugin_path(const std::string& fromOption);

class Plugin {
  public:
    // Null with a message in error when the library or one of its entry points is missing.
    static std::unique_ptr<Plugin> open(const std::string& path, std::string& error);
    Plugin() = default;  // empty; open() is the way to a usable one
    ~Plugin();
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    IDDriver* create() const { return create_(); }
    void destroy(IDDriver* driver) const { destroy_(driver); }
    int64_t now_ms() const { return getTime_(); }

  private:
    void* handle_ = nullptr;
    IDDriver* (*create_)() = nullptr;
    void (*destroy_)(IDDriver*) = nullptr;
    int64_t (*getTime_)() = nullptr;
};

// One run of the driver: create() and start(path) on construction, stop() and destroy() when it
// goes. The driver's stop() returns after every thread of the run has ended.
class DriverRun {
  public:
    DriverRun(const Plugin& plugin, const std::string& configPath);
    ~DriverRun();
    DriverRun(const DriverRun&) = delete;
    DriverRun& operator=(const DriverRun&) = delete;

    // False when create() gave no driver.
    bool ok() const { return driver_ != nullptr; }
    IDDriver& driver() { return *driver_; }
    void stop();

  private:
    const Plugin& plugin_;
    IDDriver* driver_ = nullptr;
};

}  // namespace host
