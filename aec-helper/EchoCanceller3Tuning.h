#pragma once
// The echo canceller's configuration for a tuning: the module's default configuration, with the
// "duplex" profile's values and the capture alignment on top. Only in builds with the
// configurable echo canceller (ZENTAVO_HAVE_AEC3).

#include <api/audio/echo_canceller3_config.h>

#include "FilterTuning.h"

namespace zentavo::aec {

webrtc::EchoCanceller3Config echoCanceller3Config(const FilterTuning& tuning);

}  // namespace zentavo::aec
