#pragma once
// Threads of the Linux backends (device threads, watchers) leave the process-directed stop
// signals to the program's own threads, as a platform's audio threads do: a SIGTERM or SIGINT is
// then handled on a program thread, never deferred behind a platform thread's blocking write.
// SIGPIPE stays deliverable: it belongs to the thread that wrote. Each is named for its job
// (at most 15 characters, as Linux keeps), so that tools show what it does.

#include <pthread.h>
#include <signal.h>

#include <thread>
#include <utility>

namespace zentavo::platform {

inline void leaveStopSignalsToProgramThreads() {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&stopSignals, signal);
    ::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
}

// Starts `work` on a thread named `name` that leaves the stop signals to the program's threads.
// Linux names it from here, so the name is there as soon as the thread is; macOS lets a thread
// name only itself, so there it does so first.
template <typename Work>
std::thread startPlatformThread(const char* name, Work work) {
    std::thread thread([name, work = std::move(work)]() mutable {
        leaveStopSignalsToProgramThreads();
#if defined(__APPLE__)
        ::pthread_setname_np(name);
#else
        (void)name;
#endif
        work();
    });
#if !defined(__APPLE__)
    ::pthread_setname_np(thread.native_handle(), name);
#endif
    return thread;
}

// Names the calling thread: for threads that a library starts (PipeWire's data thread).
inline void nameThisThread(const char* name) {
#if defined(__APPLE__)
    ::pthread_setname_np(name);
#else
    ::pthread_setname_np(::pthread_self(), name);
#endif
}

}  // namespace zentavo::platform
