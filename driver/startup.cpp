// The startup sequence of a run and the supervisor loop, both exported for the host.
// Runs on the startup thread (a host thread for a direct call), which starts, joins and cleans up
// every other thread of the run.
#include "driver/startup.h"

#include <tinyxml2.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "IDDriver.h"
#include "config/config_file.h"
#include "config/loader.h"
#include "driver/run_control.h"
#include "driver/run_lifetime.h"
#include "driver/runtime_tables.h"
#include "logging/logger.h"
#include "polling/connection_setup.h"
#include "polling/line_cut.h"
#include "polling/poll_cycle.h"

namespace {

constexpr const char* kLogFileName = "modbus_master.log";
constexpr int64_t kSupervisorPeriodMs = 2000;

int attribute_number(const tinyxml2::XMLElement* element, const char* name) {
    const char* text = element->Attribute(name);
    return text != nullptr ? std::atoi(text) : 0;
}

void apply_logging_options(const tinyxml2::XMLElement* drv) {
    const int logLevel = attribute_number(drv, "LogLevel");
    Logger::log(Logger::INFO, "LogLevel   = %d\n", logLevel);
    if (!Logger::configLevelValid(logLevel)) {
        Logger::log(Logger::WARN, "Invalid LogLevel value (%d), defaulting to INFO\n", logLevel);
    }
    Logger::setLevel(Logger::configLevel(logLevel));
    const int fileLogging = attribute_number(drv, "FileLogging");
    Logger::log(Logger::INFO, " File Logging   = %d \r\n", fileLogging);
    if (fileLogging == 1) Logger::enableFileLogging(kLogFileName);
}

// Everything between reading the options and the end of the supervisor. 0, or 1 on a
// configuration error.
int run(const std::string& configPath) {
    {
        tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
        if (!load_config_document(configPath.c_str(), document)) {
            keep_tags_as_failed(g_tagSet);
            return 1;
        }
        const tinyxml2::XMLElement* options = document.FirstChildElement("Options");
        if (options == nullptr) {
            Logger::log(Logger::ERROR, "Missing <Options> root\n");
            keep_tags_as_failed(g_tagSet);
            return 1;
        }
        if (const tinyxml2::XMLElement* drv = options->FirstChildElement("Drv")) {
            apply_logging_options(drv);
        }
    }
    {
        // Until the connections exist and their poll threads have started, a host write could not
        // tell which of its strings will be served; the gate refuses writes (at once, without a
        // reason logged) until then, so none is queued for a thread that never comes.
        std::lock_guard<std::shared_mutex> gate(g_loadGate);
        if (load_tags_from_cfg(configPath.c_str(), g_tagSet) != 0) {
            Logger::log(Logger::ERROR, "XML file Not loaded .\n");
            return 1;
        }
        initialize_modbus_connections();
        mark_unserved_strings();
        const int32_t connections = g_connectionCount.load();
        for (int32_t i = 0; i < connections; ++i) {
            try {
                modbus_threads.emplace_back(modbus_thread_func, &g_connections[i]);
            } catch (const std::exception&) {
                mark_connection_unserved(g_connections[i]);
            }
        }
    }
    try {
        std::thread supervisor(Modbus_Master_Proccess);
        supervisor.join();
    } catch (const std::exception&) {
        Logger::log(Logger::ERROR, "Unable to start the supervisor thread\n");
        // Without a supervisor the run still lasts until stop(), as the host expects.
        while (pause_ms_while_running(kSupervisorPeriodMs)) {
        }
    }
    return 0;
}

// Joins the run's poll threads, once any that outlasted the stop had its line cut, then releases
// their contexts: nothing of a run outlives it. A thread that cannot be joined is let go rather
// than left joinable, which would end the process.
void end_poll_threads() {
    cut_lines_outlasting_stop();
    for (std::thread& thread : modbus_threads) {
        if (!thread.joinable()) continue;
        try {
            thread.join();
        } catch (const std::exception&) {
            try {
                thread.detach();
            } catch (const std::exception&) {
            }
        }
    }
    modbus_threads.clear();
    release_modbus_connections();
}

// The sequence's steps; nothing escapes them.
int run_sequence(const std::string& configPath) {
    try {
        Logger::init();
    } catch (const std::exception&) {
        // No logging thread: the run goes on, its messages wait in the queue.
    }
    Logger::setLevel(Logger::INFO);
    Logger::log(Logger::INFO, "Modbus Master Driver Init  \n");
    std::printf("[Modbus Master Driver] ModbusMaster  Driver started%s\n", configPath.c_str());
    std::fflush(stdout);
    Logger::log(Logger::INFO, "Config file = %s", configPath.c_str());

    int result = 1;
    try {
        result = run(configPath);
    } catch (const std::exception& e) {
        Logger::log(Logger::ERROR, "Startup sequence failed: %s\n", e.what());
    } catch (...) {
        Logger::log(Logger::ERROR, "Startup sequence failed\n");
    }
    end_poll_threads();
    Logger::shutdown();
    Logger::disableFileLogging();
    return result;
}

}  // namespace

void begin_claimed_run() {
    set_run_flag(true);
    if (process_is_ending()) set_run_flag(false);
    Re_init_all_globle_variable();
}

int startup_sequence(const std::string& configPath) {
    int result = 1;
    try {
        result = run_sequence(configPath);
    } catch (...) {
        // Only the logger's start and stop are outside run_sequence's own catch; the run is over.
    }
    sequence_ended();
    return result;
}

// A host may call this itself instead of start(); the tables still allow one run at a time.
extern "C" [[gnu::visibility("default")]] int modbusMasterInit(const std::string& configPath) {
    if (!claim_run_for_direct_call()) {
        if (process_is_ending()) return 1;
        Logger::log(Logger::ERROR,
                    "modbusMasterInit: a run is already active in this process; this call is "
                    "ignored\n");
        return 1;
    }
    // As start() does: a call after an earlier run's stop() finds the flag down and that run's
    // tables still counted, which the loader would append to.
    begin_claimed_run();
    const int result = startup_sequence(configPath);
    release_run_of_direct_call();
    return result;
}

// The supervisor thread of a run. Called by a host with no run under way, it returns at once:
// the run flag is up from load until the first stop, so it would otherwise never return.
extern "C" [[gnu::visibility("default")]] void Modbus_Master_Proccess() {
    if (!sequence_active()) return;
    try {
        Logger::log(Logger::INFO, "modbus master proccess task start \r\n");
        while (ModbusDrvRunning.load()) {
            Logger::log(Logger::DEBUG, "=== Read Tags (%d) === \r\n", g_tagSet.count.load());
            pause_ms_while_running(kSupervisorPeriodMs);
        }
    } catch (...) {
        // Logging does not throw; should it ever, the supervisor ends instead of the process.
    }
}
