// ModbusMasterDriver: the run's life cycle as the host sees it, and the one-run-per-process rule.
// start()/stop() take stateMutex; status(), readTag() and writeTag() take no driver-level lock.
#include "driver/mbusMaster.h"

#include <cstdio>

#include "driver/run_control.h"
#include "driver/run_lifetime.h"
#include "driver/runtime_tables.h"
#include "driver/startup.h"
#include "logging/logger.h"
#include "logging/no_sigpipe.h"
#include "tags/tag_requests.h"

namespace {

// The poll, supervisor and logging threads start from here and inherit its signal mask, so no
// write of the run's threads can raise SIGPIPE in the host process.
void run_startup_sequence(std::string configPath) {
    Logger::block_sigpipe_in_this_thread();
    try {
        startup_sequence(configPath);
    } catch (...) {
        // The sequence catches its own failures; nothing may end the host process here.
    }
}
}  // namespace

ModbusMasterDriver::~ModbusMasterDriver() {
    stop();
}

bool ModbusMasterDriver::start(const std::string& configPath) {
    std::lock_guard<std::mutex> lock(stateMutex);
    if (isRunning.load()) return true;
    // The tables are process-wide, so only one driver object, or one direct call of
    // modbusMasterInit, may run at a time.
    if (!claim_run_for_driver(this)) {
        if (process_is_ending()) return true;
        if (run_held_by_direct_call()) {
            Logger::log(Logger::ERROR,
                        "A direct call of modbusMasterInit is running; this start is ignored and "
                        "the object stays stopped\n");
        } else {
            Logger::log(Logger::ERROR,
                        "Another driver object is running; this start is ignored and the object "
                        "stays stopped\n");
        }
        return true;
    }
    isRunning.store(true);
    begin_claimed_run();
    Logger::setLevel(Logger::INFO);  // before any host call can log into the new run
    try {
        workerThread = std::thread(run_startup_sequence, configPath);
    } catch (...) {
        Logger::log(Logger::ERROR, "Unable to start the startup thread\n");
        isRunning.store(false);
        set_run_flag(false);
        sequence_ended();
        release_run_of_driver(this);
    }
    return true;
}

void ModbusMasterDriver::stop() {
    std::lock_guard<std::mutex> lock(stateMutex);
    if (!isRunning.load()) return;
    isRunning.store(false);
    set_run_flag(false);
    if (workerThread.joinable()) workerThread.join();
    release_run_of_driver(this);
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
