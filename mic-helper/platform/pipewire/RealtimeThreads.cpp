#include "RealtimeThreads.h"

#include <sched.h>

#include <charconv>
#include <filesystem>
#include <string>
#include <system_error>

namespace zentavo::pipewire {

bool aThreadRunsRealtime(pid_t process) {
    std::error_code failed;
    const std::filesystem::path tasks = std::filesystem::path("/proc") / std::to_string(process) / "task";
    // Without exceptions: the threads may come and go while they are listed.
    for (std::filesystem::directory_iterator task(tasks, failed), end; !failed && task != end; task.increment(failed)) {
        const std::string name = task->path().filename().string();
        pid_t thread = 0;
        const auto [last, error] = std::from_chars(name.data(), name.data() + name.size(), thread);
        if (error != std::errc() || last != name.data() + name.size() || thread <= 0) continue;
        // A thread that ended meanwhile answers ESRCH: not realtime. The policy may carry
        // SCHED_RESET_ON_FORK (module-rt sets it, so that a child never inherits the priority).
        const int policy = ::sched_getscheduler(thread) & ~SCHED_RESET_ON_FORK;
        if (policy == SCHED_FIFO || policy == SCHED_RR) return true;
    }
    return false;
}

}  // namespace zentavo::pipewire
