#pragma once
// Any backend with the call log around it: every operation is passed on unchanged and then
// written to the log as one line (CallLog.h).

#include <memory>

#include "kit/AudioSystem.h"
#include "CallLog.h"

namespace zentavo::platform {

class LoggedAudioSystem final : public AudioSystem {
public:
    // `machineFile`: the file that the log must never be (CallLog.h).
    LoggedAudioSystem(std::unique_ptr<AudioSystem> backend, const std::string& logPath, const std::string& machineFile)
        : backend(std::move(backend)), log(logPath, machineFile) {}

    ZENTAVO_AUDIO_SYSTEM_OPERATIONS(override);

private:
    std::unique_ptr<AudioSystem> backend;
    CallLog log;
};

}  // namespace zentavo::platform
