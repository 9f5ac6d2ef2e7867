#pragma once
// The backend of a process whose audio system cannot be used at all (a backend asked for that
// this build lacks): every operation fails with 'stop', and one line on standard error says why.

#include <string>

#include "kit/AudioSystem.h"
#include "kit/ProblemLine.h"

namespace zentavo::platform {

class UnavailableAudioSystem final : public AudioSystem {
public:
    explicit UnavailableAudioSystem(std::string reason) : reason(std::move(reason)) {}

    ZENTAVO_AUDIO_SYSTEM_OPERATIONS(override);

private:
    hw::OSStatus fail();

    std::string reason;
    ProblemLineOnce line{"zentavo audio: "};
};

}  // namespace zentavo::platform
