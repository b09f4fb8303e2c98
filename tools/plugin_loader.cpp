// dlopen of the driver plug-in and the driver's life cycle through create/start/stop/destroy.
// Main thread only.
#include "plugin_loader.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace host {
namespace {

constexpr int kStartupGraceMs = 150;

template <typename F>
F resolve(void* handle, const char* name, std::string& missing) {
    void* address = dlsym(handle, name);
    if (address == nullptr && missing.empty()) missing = name;
    return reinterpret_cast<F>(address);
}

}  // namespace

std::string installed_plugin_path() {
    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return "";
    std::string folder(self, static_cast<std::size_t>(length));
    folder.erase(folder.find_last_of('/') + 1);
    return folder + MBM_BIN_TO_LIBDIR + "/" + kPluginFileName;
}

std::string plugin_path(const std::string& fromOption) {
    if (!fromOption.empty()) return fromOption;
    const char* fromEnv = std::getenv(kPluginEnvVar);
    if (fromEnv != nullptr && *fromEnv != '\0') return fromEnv;
    // An installed tool (a package, cmake --install) takes the plug-in installed beside it; a tool
    // run from its build folder has none there and takes its own build's.
    const std::string installed = installed_plugin_path();
    if (!installed.empty() && access(installed.c_str(), F_OK) == 0) return installed;
    return MBM_PLUGIN_PATH;
}

std::unique_ptr<Plugin> Plugin::open(const std::string& path, std::string& error) {
    auto plugin = std::make_unique<Plugin>();
    plugin->handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (plugin->handle_ == nullptr) {
        const char* detail = dlerror();
        error = "cannot load the plug-in " + path + ": " + (detail != nullptr ? detail : "");
        return nullptr;
    }
    std::string missing;
    plugin->create_ = resolve<IDDriver* (*)()>(plugin->handle_, "create", missing);
    plugin->destroy_ = resolve<void (*)(IDDriver*)>(plugin->handle_, "destroy", missing);
    plugin->getTime_ = resolve<int64_t (*)()>(plugin->handle_, "zelgetTime", missing);
    if (!missing.empty()) {
        error = "the plug-in " + path + " does not export " + missing;
        return nullptr;
    }
    return plugin;
}

Plugin::~Plugin() {
    if (handle_ != nullptr) dlclose(handle_);
}

DriverRun::DriverRun(const Plugin& plugin, const std::string& configPath) : plugin_(plugin) {
    driver_ = plugin_.create();
    if (driver_ == nullptr) return;
    driver_->start(configPath);
    // Until the startup thread applies the file's LogLevel the library logs at DEBUG, and every
    // readTag would print a line; the startup thread gets there within this pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(kStartupGraceMs));
}

DriverRun::~DriverRun() {
    stop();
    if (driver_ != nullptr) plugin_.destroy(driver_);
}

void DriverRun::stop() {
    if (driver_ != nullptr) driver_->stop();
}

}  // namespace host
