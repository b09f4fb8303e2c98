// Test support: what the peers that run as child processes share: unique /tmp paths, a quiet
// standard error, and ending a child by its pid. Called from the thread that owns the child.
#pragma once

#include <sys/types.h>

#include <string>

namespace mbm_test {

// A path under /tmp no other peer of this or another test process uses: stem, pid, a sequence.
std::string unique_tmp_path(const char* stem);
// Sends the calling (child) process's standard error to /dev/null.
void quiet_stderr();
// Ends a child this process started: SIGTERM, a bounded wait, then SIGKILL. Nothing for pid <= 0.
void end_child(pid_t pid);

}  // namespace mbm_test
