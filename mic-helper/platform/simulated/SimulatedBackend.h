#pragma once
// The simulated audio system as the chooser sees it: the one call that makes it.

#include <memory>

#include "AudioSystemSettings.h"
#include "kit/AudioSystem.h"

namespace zentavo::sim {

std::unique_ptr<platform::AudioSystem> makeSimulatedAudioSystem(const hw::AudioSystemSettings& settings);

}  // namespace zentavo::sim
