// The driver object behind the host's IDDriver pointer, and the startup sequence it runs.
// start()/stop() serialise on stateMutex; the startup thread owns every other thread of a run.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "IDDriver.h"

class ModbusMasterDriver : public IDDriver {
  public:
    ModbusMasterDriver() = default;
    ~ModbusMasterDriver() override;
    ModbusMasterDriver(const ModbusMasterDriver&) = delete;
    ModbusMasterDriver& operator=(const ModbusMasterDriver&) = delete;

    bool start(const std::string& configPath) override;
    void stop() override;
    bool restart() override;
    std::string status() override;
    bool onHotReload() override;
    int readTag(int handle, ExternTagData* data) override;
    int writeTag(int handle, ExternTagData* data) override;

    void resetGlobals();

  private:
    std::thread workerThread;  // the startup thread of the current or last run; joined by stop()
    std::atomic<bool> isRunning{false};
    std::mutex stateMutex;  // serialises start() and stop(), held while stop() joins
};
