#pragma once
// Threads named for their job, so that ps, top, a profiler and a debugger show what each of the
// helper's threads does (/proc/PID/task/*/comm on Linux). Linux keeps at most 15 characters of a
// name, so every name fits in that.

#include <pthread.h>

#include <thread>
#include <utility>

namespace zentavo::mic {

// Starts `work` on a thread named `name`. Linux names it from here, so the name is there as soon
// as the thread is; macOS lets a thread name only itself, so there it does so first.
template <typename Work>
std::thread startNamedThread(const char* name, Work work) {
    std::thread thread([name, work = std::move(work)]() mutable {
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

}  // namespace zentavo::mic
