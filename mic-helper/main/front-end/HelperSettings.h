#pragma once
// Everything ZentavoMicHelper takes from its environment, read in one place when it starts and
// handed down: the audio system's settings to the platform layer, the host's PID to the capture.

#include <optional>
#include <string>

#include "AudioHardware.h"

namespace zentavo::mic {

struct HelperSettings {
    hw::AudioSystemSettings audio;
    std::optional<std::string> hostPid;  // protocol::HOST_PID_VARIABLE as set; absent when unset
    bool captureClock = false;           // protocol::CAPTURE_CLOCK_VARIABLE is "1"
    std::optional<std::string> captureBacklog;  // protocol::CAPTURE_BACKLOG_VARIABLE as set

    // The settings of this process's environment.
    static HelperSettings fromEnvironment();
};

}  // namespace zentavo::mic
