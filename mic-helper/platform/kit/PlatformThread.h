#pragma once
// Threads of the Linux backends (device threads, watchers) leave the process-directed stop
// signals to the program's own threads, as a platform's audio threads do: a SIGTERM or SIGINT is
// then handled on a program thread, never deferred behind a platform thread's blocking write.
// SIGPIPE stays deliverable: it belongs to the thread that wrote. Each is named for its job
// (at most 15 characters, as Linux keeps), so that tools show what it does.

#include <pthread.h>
#include <signal.h>

namespace zentavo::platform {

inline void leaveStopSignalsToProgramThreads() {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&stopSignals, signal);
    ::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
}

inline void nameThisThread(const char* name) {
#if defined(__APPLE__)
    ::pthread_setname_np(name);
#else
    ::pthread_setname_np(::pthread_self(), name);
#endif
}

}  // namespace zentavo::platform
