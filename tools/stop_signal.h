// Ctrl-C and SIGTERM handling for the tool: the handlers only raise a flag that loops poll.
// install() on the main thread before any other thread starts; stop_requested() from any thread.
#pragma once

namespace host {

// SIGINT and SIGTERM raise the flag; SIGPIPE is ignored so a closed pipe ends output as an error.
void install_stop_handlers();
bool stop_requested();
// Sleeps up to ms milliseconds, less when a stop is requested; true when the whole time passed.
bool sleep_unless_stopped(int ms);

}  // namespace host
