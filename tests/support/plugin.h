// Test kit: the built plug-in loaded with dlopen exactly as a host loads it, its entry points
// resolved. One instance per test or process; dlclose when it goes (or at close()).
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "IDDriver.h"

namespace mbm_test {

class Plugin {
  public:
    // Any build of the plug-in; the tests' and benches' own build unless told otherwise.
    explicit Plugin(const char* path = MBM_PLUGIN_PATH) {
        handle_ = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) throw std::runtime_error(dlerror());
        create = symbol<IDDriver* (*)()>("create");
        destroy = symbol<void (*)(IDDriver*)>("destroy");
        resetDriver = symbol<void (*)(IDDriver*)>("resetDriver");
        setParam = symbol<void (*)(const char*, const char*)>("ModbusSetParamValueByName");
        setPhysicalLayer = symbol<void (*)(int)>("zelSetPhysicallayer");
        addTag = symbol<int (*)(int, int, double, int, int)>("ModbusAddTag");
        getTime = symbol<int64_t (*)()>("zelgetTime");
        add = symbol<int (*)()>("_Z3addv");
    }
    ~Plugin() { close(); }
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    // Unloads the library now (idempotent); the entry points are dangling after it.
    void close() {
        if (handle_ != nullptr) dlclose(handle_);
        handle_ = nullptr;
    }

    template <typename F>
    F symbol(const char* name) {
        void* address = dlsym(handle_, name);
        if (address == nullptr) throw std::runtime_error(std::string("missing symbol ") + name);
        return reinterpret_cast<F>(address);
    }

    IDDriver* (*create)() = nullptr;
    void (*destroy)(IDDriver*) = nullptr;
    void (*resetDriver)(IDDriver*) = nullptr;
    void (*setParam)(const char*, const char*) = nullptr;
    void (*setPhysicalLayer)(int) = nullptr;
    int (*addTag)(int, int, double, int, int) = nullptr;
    int64_t (*getTime)() = nullptr;
    int (*add)() = nullptr;

  private:
    void* handle_ = nullptr;
};

}  // namespace mbm_test
