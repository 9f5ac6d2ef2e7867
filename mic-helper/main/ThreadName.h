#pragma once
// Names the calling thread for its job, so that ps, top, a profiler and a debugger show what each
// of the helper's threads does (/proc/PID/task/*/comm on Linux). Linux keeps at most 15
// characters of a name, so every name fits in that.

#include <pthread.h>

namespace zentavo::mic {

inline void nameThisThread(const char* name) {
#if defined(__APPLE__)
    ::pthread_setname_np(name);
#else
    ::pthread_setname_np(::pthread_self(), name);
#endif
}

}  // namespace zentavo::mic
