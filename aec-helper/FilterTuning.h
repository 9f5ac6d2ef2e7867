#pragma once
// How the filter's echo canceller is tuned beyond the module's default, chosen when the filter
// starts from two environment variables (the command line stays as it is): PROFILE_VARIABLE and
// CAPTURE_DELAY_VARIABLE, whose words and limits protocol/FilterCommandLine.h holds. The default
// is the module exactly as configured by default; "duplex" is the tuning for calls, which keeps
// the near-end talker when both ends talk, brings the far end onto the microphone's clock
// (ClockDriftCompensator) and aligns the capture by at least 5 ms (the larger of that and the
// capture delay, 0 to 20 ms, which hosts whose far-end frames arrive after their echo set).
// Only builds with the configurable echo canceller (webrtc-audio-processing 2.x with
// libzentavo-aec3, see scripts/webrtc-audio-processing.sh) can apply either.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "zentavo/protocol/FilterCommandLine.h"

namespace zentavo::aec {

enum class FilterProfile { Default, Duplex };

struct FilterTuning {
    FilterProfile profile = FilterProfile::Default;
    int captureDelayMs = 0;

    bool isDefault() const { return profile == FilterProfile::Default && captureDelayMs == 0; }
};

using protocol::CAPTURE_DELAY_VARIABLE;
using protocol::MAX_CAPTURE_DELAY_MS;
using protocol::PROFILE_VARIABLE;

// True when the filter brings the far end onto the microphone's clock before the echo canceller
// (ClockDriftCompensator): in the duplex profile, on builds that can apply it.
bool tuningCompensatesClockDrift(const FilterTuning& tuning);

// True where this build can apply a tuning other than the default.
bool tuningSupported();

// The tuning asked for through `lookup` (getenv, in the filter), as this build can apply it. Each
// value it cannot take (an unknown profile, a delay that is not a whole number from 0 to 20, or
// anything but the default on a build that cannot apply it) adds one line for standard error,
// newline included, and leaves the default in its place: the filter still starts.
FilterTuning tuningFromEnvironment(const std::function<const char*(const char*)>& lookup,
                                   std::vector<std::string>& refusals);

}  // namespace zentavo::aec
