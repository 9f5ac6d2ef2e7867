#pragma once
// The clock that the capture's frame times are on, for the host's own microphone frames: the
// system's monotonic clock in nanoseconds (CLOCK_MONOTONIC on Linux, the host time base of
// CoreAudio on macOS, which is mach_absolute_time in nanoseconds).

#include <cstdint>

namespace zentavo::client {

std::uint64_t monotonicNanoseconds();

}  // namespace zentavo::client
