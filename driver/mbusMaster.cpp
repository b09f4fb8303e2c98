// ModbusMasterDriver: the run's life cycle as the host sees it, and the one-run-per-process rule.
// start()/stop() take stateMutex; status(), readTag() and writeTag() take no driver-level lock.
#include "driver/mbusMaster.h"

#include <cstdio>

#include "driver/run_control.h"
#include "driver/runtime_tables.h"
#include "logging/logger.h"
#include "tags/tag_requests.h"

namespace {
// The tables are process-wide, so only one driver object may run at a time: this names it.
std::atomic<const ModbusMasterDriver*> g_runOwner{nullptr};

void run_startup_sequence(std::string configPath) {
    try {
        modbusMasterInit(configPath);
    } catch (...) {
        // modbusMasterInit catches its own failures; nothing may end the host process here.
    }
}
}  // namespace

ModbusMasterDriver::~ModbusMasterDriver() {
    stop();
}

bool ModbusMasterDriver::start(const std::string& configPath) {
    std::lock_guard<std::mutex> lock(stateMutex);
    if (isRunning.load()) return true;
    const ModbusMasterDriver* expected = nullptr;
    if (!g_runOwner.compare_exchange_strong(expected, this)) {
        Logger::log(Logger::ERROR,
                    "Another driver object is running; this start is ignored and the object "
                    "stays stopped\n");
        return true;
    }
    isRunning.store(true);
    set_run_flag(true);
    Re_init_all_globle_variable();
    try {
        workerThread = std::thread(run_startup_sequence, configPath);
    } catch (...) {
        Logger::log(Logger::ERROR, "Unable to start the startup thread\n");
        isRunning.store(false);
        set_run_flag(false);
        g_runOwner.store(nullptr);
    }
    return true;
}

void ModbusMasterDriver::stop() {
    std::lock_guard<std::mutex> lock(stateMutex);
    if (!isRunning.load()) return;
    isRunning.store(false);
    set_run_flag(false);
    if (workerThread.joinable()) workerThread.join();
    g_runOwner.store(nullptr);
    std::fputs("[Modbus Master Driver] TcpServerDriver stopped Final. Now you will start again\n",
               stdout);
    std::fflush(stdout);
}

bool ModbusMasterDriver::restart() {
    stop();
    return true;
}

std::string ModbusMasterDriver::status() {
    return isRunning.load() ? "Running" : "Stopped";
}

bool ModbusMasterDriver::onHotReload() {
    std::fputs("[Modbus Master Driver] TcpServerDriver hot reload\n", stdout);
    resetGlobals();
    return true;
}

void ModbusMasterDriver::resetGlobals() {
    std::fputs("[Modbus Master Driver] TcpServerDriver globals reset\n", stdout);
    std::fflush(stdout);
}

int ModbusMasterDriver::readTag(int handle, ExternTagData* data) {
    return read_tag_fun(handle, data);
}

int ModbusMasterDriver::writeTag(int handle, ExternTagData* data) {
    return write_tag_fun(handle, data);
}
