// The live table of a running driver, shared by the demo and `run`: waits for the first pass,
// then shows one snapshot (--once) or redraws until Ctrl-C. Main thread only.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "cli.h"
#include "host_config.h"
#include "plugin_loader.h"

namespace host {

struct ViewOptions {
    bool once = false;
    bool json = false;
    std::FILE* out = stdout;         // where snapshots go; with --json, the saved standard output
    int64_t firstPassTimeoutMs = 0;  // 0: derived from the configuration's slowest pass
    int refreshMs = 500;
};

// Reads the --timeout option (seconds, 1 to 3600) into options.firstPassTimeoutMs when it is
// given; false with the error when it is out of range.
bool read_timeout_option(const Args& args, ViewOptions& options, std::string& error);

// Returns once every polled tag has been read or marked failed at least once and the link tags
// have been refreshed after that, or the deadline passed (false), or a stop was requested (false).
bool wait_for_first_pass(IDDriver& driver, const HostConfig& config, int64_t timeoutMs);
int64_t first_pass_deadline_ms(const HostConfig& config, const ViewOptions& options);

// Exit status: 0 after a clean stop or a good snapshot taken after the first pass; 1 when the
// first pass did not finish in time (the snapshot is still shown), when --once finds a polled tag
// bad or a refreshed link down, or when output failed.
int show_live_table(const Plugin& plugin, IDDriver& driver, const HostConfig& config,
                    const ViewOptions& options);

}  // namespace host
