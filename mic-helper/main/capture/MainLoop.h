#pragma once
// The capture's main loop, on the main thread, the same on every platform: it waits for a stop
// request (StopRequests.h), for the audio system's notifications (hw::notificationDescriptor) and
// for its two timers, the parent watchdog and the capture's health check, and calls what the
// plan says for each. The audio system's notifications are delivered from here, so that its
// listeners run on the main thread, one at a time.

#include <chrono>
#include <functional>

#include "AudioHardware.h"
#include "StopRequests.h"

namespace zentavo::mic {

struct MainLoopPlan {
    // Every `watchdogInterval`, the first time one interval after the start.
    std::chrono::milliseconds watchdogInterval{2000};
    std::function<void()> onWatchdog;
    // Every `checkInterval`, likewise.
    std::chrono::milliseconds checkInterval{250};
    std::function<void()> onCheck;
    // When a stop is asked for.
    std::function<void()> onStop;
};

// Runs until the audio system can no longer serve the process; returns its status then. Each
// call of the plan, and each delivery of notifications, runs inside an autorelease pool.
hw::OSStatus runMainLoop(const StopRequests& stops, const MainLoopPlan& plan);

}  // namespace zentavo::mic
