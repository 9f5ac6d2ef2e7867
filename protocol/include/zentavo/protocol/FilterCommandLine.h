#pragma once
// How a host starts ZentavoAecHelper: its one option and the two environment variables that tune
// it, with their words and limits. The filter reads them (aec-helper/DelayOption.cpp,
// aec-helper/FilterTuning.cpp); the client library and the tools write them.

#include <string_view>

namespace zentavo::protocol {

// "--delay-ms N": the delay hint, in milliseconds, given to the echo canceller before every
// near-end frame; without it (or with any other command line) the filter uses the default.
inline constexpr std::string_view DELAY_OPTION = "--delay-ms";
inline constexpr int DEFAULT_DELAY_MS = 80;

// The echo canceller's profile: unset, empty or DEFAULT_PROFILE runs the module as configured by
// default; DUPLEX_PROFILE keeps the near-end talker when both ends talk.
inline constexpr char PROFILE_VARIABLE[] = "ZENTAVO_AEC_PROFILE";
inline constexpr std::string_view DEFAULT_PROFILE = "default";
inline constexpr std::string_view DUPLEX_PROFILE = "duplex";

// The capture alignment: the module delays the near-end signal by this many milliseconds, a
// whole number from 0 (the default) to MAX_CAPTURE_DELAY_MS, for hosts whose far-end frames
// arrive after their echo.
inline constexpr char CAPTURE_DELAY_VARIABLE[] = "ZENTAVO_AEC_CAPTURE_DELAY_MS";
inline constexpr int MAX_CAPTURE_DELAY_MS = 20;

// True when `name` is one of the profile words.
constexpr bool isProfileName(std::string_view name) { return name == DEFAULT_PROFILE || name == DUPLEX_PROFILE; }

}  // namespace zentavo::protocol
