#include "MainLoop.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

namespace zentavo::mic {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds until `deadline`, rounded up so that a timer never fires early.
int millisecondsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<std::int64_t>(left, 0, 60000));
}

// The next deadline of a timer that was due at `due`: whole intervals later, skipping those the
// loop missed (a stopped process fires once on waking, not once per missed interval).
Clock::time_point nextDeadline(Clock::time_point due, std::chrono::milliseconds interval) {
    const Clock::time_point now = Clock::now();
    const auto step = std::max(interval, std::chrono::milliseconds(1));
    do due += step;
    while (due <= now);
    return due;
}

void inPool(const std::function<void()>& work) {
    if (work) hw::runWithAutoreleasePool(work);
}

}  // namespace

hw::OSStatus runMainLoop(const StopRequests& stops, const MainLoopPlan& plan) {
    Clock::time_point watchdogDue = Clock::now() + plan.watchdogInterval;
    Clock::time_point checkDue = Clock::now() + plan.checkInterval;
    for (;;) {
        const int notifications = hw::notificationDescriptor();
        pollfd waited[2] = {{stops.descriptor(), POLLIN, 0}, {notifications, POLLIN, 0}};
        const int ready = ::poll(waited, notifications >= 0 ? 2 : 1, millisecondsUntil(std::min(watchdogDue, checkDue)));
        if (ready < 0 && errno != EINTR) return static_cast<hw::OSStatus>(hw::fourCC("stop"));
        if (ready > 0 && (waited[0].revents & POLLIN) != 0 && stops.takeRequests()) inPool(plan.onStop);
        if (ready > 0 && notifications >= 0 && (waited[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            hw::OSStatus status = hw::kAudioHardwareNoError;
            hw::runWithAutoreleasePool([&status] { status = hw::deliverNotifications(); });
            if (status != hw::kAudioHardwareNoError) return status;
        }
        if (Clock::now() >= checkDue) {
            checkDue = nextDeadline(checkDue, plan.checkInterval);
            inPool(plan.onCheck);
        }
        if (Clock::now() >= watchdogDue) {
            watchdogDue = nextDeadline(watchdogDue, plan.watchdogInterval);
            inPool(plan.onWatchdog);
        }
    }
}

}  // namespace zentavo::mic
