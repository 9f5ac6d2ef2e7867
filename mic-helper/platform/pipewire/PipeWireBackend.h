#pragma once
// The PipeWire binding as the chooser sees it: the one call that makes it.

#include <memory>

#include "AudioSystemSettings.h"
#include "kit/AudioSystem.h"

namespace zentavo::pipewire {

std::unique_ptr<platform::AudioSystem> makePipeWireAudioSystem(const hw::AudioSystemSettings& settings);

}  // namespace zentavo::pipewire
