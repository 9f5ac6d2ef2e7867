#pragma once
// The simulated audio system as the chooser sees it: the call that makes it, and where its
// machine lives (which the call log must never be).

#include <memory>
#include <string>

#include "AudioSystemSettings.h"
#include "kit/AudioSystem.h"

namespace zentavo::sim {

std::unique_ptr<platform::AudioSystem> makeSimulatedAudioSystem(const hw::AudioSystemSettings& settings);

// The machine file that `settings` name, or the default location.
std::string machineFilePath(const hw::AudioSystemSettings& settings);

}  // namespace zentavo::sim
