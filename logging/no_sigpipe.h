// Keeps SIGPIPE away from the calling thread and every thread it starts afterwards, so a write to
// a closed pipe or socket fails with EPIPE instead of ending the process. Per thread, any thread.
#pragma once

#include <signal.h>

namespace Logger {

// Blocks SIGPIPE in the calling thread's signal mask; the process's dispositions stay the host's.
inline void block_sigpipe_in_this_thread() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

}  // namespace Logger
