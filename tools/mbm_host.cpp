// A minimal host: loads the plug-in with dlopen, runs it on a configuration until Ctrl-C, stops.
// Single-threaded apart from the driver's own threads; signals only set a flag.
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include "IDDriver.h"

namespace {
std::atomic<bool> g_stop{false};
void on_signal(int) {
    g_stop.store(true);
}
}  // namespace

int main(int argc, char** argv) {
    const std::string config = argc > 1 ? argv[1] : "examples/basic.xml";
    void* plugin = dlopen(MBM_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    if (plugin == nullptr) {
        std::fprintf(stderr, "cannot load the plug-in: %s\n", dlerror());
        return 1;
    }
    auto create_driver = reinterpret_cast<IDDriver* (*)()>(dlsym(plugin, "create"));
    auto destroy_driver = reinterpret_cast<void (*)(IDDriver*)>(dlsym(plugin, "destroy"));
    if (create_driver == nullptr || destroy_driver == nullptr) {
        std::fprintf(stderr, "the plug-in lacks create/destroy\n");
        dlclose(plugin);
        return 1;
    }
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    IDDriver* driver = create_driver();
    driver->start(config);
    while (!g_stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    driver->stop();
    destroy_driver(driver);
    dlclose(plugin);
    return 0;
}
