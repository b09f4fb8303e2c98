// What the logging thread does with one record: build its line, keep it in the history, print it
// on the console and append it to the log file. Logging thread only, except where noted.
#pragma once

#include <string>

#include "logging/logger.h"

namespace Logger {

// Writes one record out. Never throws: a line that cannot be built (no memory) is dropped.
void write_record(const LogMessage& msg) noexcept;

// Lets the console be written again after a closed one (EPIPE) stopped it. Called by init()
// before the logging thread starts.
void reopen_console();

// The log file switches, for the startup thread (see LogFile).
void open_log_file(const std::string& path);
void close_log_file();

}  // namespace Logger
