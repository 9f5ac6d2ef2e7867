#pragma once
// Threads of the Linux backends (queue workers, device threads) leave the process-directed
// stop signals to the program's own threads, as a platform's audio threads do: a SIGTERM or
// SIGINT is then handled on a program thread, never deferred behind a platform thread's blocking
// write. SIGPIPE stays deliverable: it belongs to the thread that wrote.

#include <pthread.h>
#include <signal.h>

namespace zentavo::platform {

inline void leaveStopSignalsToProgramThreads() {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&stopSignals, signal);
    ::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
}

}  // namespace zentavo::platform
