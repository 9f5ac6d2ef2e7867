#include "HelperSettings.h"

#include <cstdlib>

#include "zentavo/protocol/Environment.h"

namespace zentavo::mic {

namespace {

// Unset and empty alike: nothing is said.
std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

}  // namespace

HelperSettings HelperSettings::fromEnvironment() {
    HelperSettings settings;
    settings.audio.backend = variable(protocol::AUDIO_BACKEND_VARIABLE);
    settings.audio.machineFile = variable(protocol::AUDIO_SIM_VARIABLE);
    settings.audio.callLog = variable(protocol::AUDIO_CALL_LOG_VARIABLE);
    settings.audio.stateHome = variable("XDG_STATE_HOME");
    settings.audio.home = variable("HOME");
    settings.audio.pipeWireRemote = variable("PIPEWIRE_REMOTE");
    settings.audio.pipeWireRuntimeFolder = variable("PIPEWIRE_RUNTIME_DIR");
    settings.audio.captureLatency = variable(protocol::CAPTURE_LATENCY_VARIABLE);
    if (settings.audio.pipeWireRuntimeFolder.empty()) settings.audio.pipeWireRuntimeFolder = variable("XDG_RUNTIME_DIR");
    if (const char* host = std::getenv(protocol::HOST_PID_VARIABLE)) settings.hostPid = host;
    settings.captureClock = variable(protocol::CAPTURE_CLOCK_VARIABLE) == "1";
    if (const char* backlog = std::getenv(protocol::CAPTURE_BACKLOG_VARIABLE)) settings.captureBacklog = backlog;
    return settings;
}

}  // namespace zentavo::mic
