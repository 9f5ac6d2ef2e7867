#include "RealtimeThreads.h"

#include <pipewire/keys.h>
#include <pipewire/properties.h>
#include <pipewire/version.h>
#include <sched.h>

#include <array>
#include <charconv>
#include <filesystem>
#include <string>
#include <system_error>

namespace zentavo::pipewire {

namespace {

constexpr char REALTIME_CLIENT_CONFIG[] = "client-rt.conf";
// From this library version on, the plain client configuration loads module-rt, and naming the
// realtime one only puts a warning on standard error.
constexpr std::array<int, 3> CLIENT_CONFIG_LOADS_RT{1, 3, 81};

}  // namespace

pw_properties* realtimeClientProperties() {
    std::array<int, 3> version{};
    const std::string text = pw_get_library_version();
    const char* at = text.data();
    const char* const end = text.data() + text.size();
    for (int& part : version) {
        const auto [next, failed] = std::from_chars(at, end, part);
        if (failed != std::errc()) break;
        at = next < end && *next == '.' ? next + 1 : next;
    }
    return version < CLIENT_CONFIG_LOADS_RT ? pw_properties_new(PW_KEY_CONFIG_NAME, REALTIME_CLIENT_CONFIG, nullptr) : nullptr;
}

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
