#pragma once
// Sample counts and monotonic times in nanoseconds at the helpers' rate, as the capture's frame
// times and the pairer reckon them: exact (62500 ns a sample at 16000 Hz), rounded to the
// nearest sample, and never overflowing whatever times they are given.

#include <cstdint>
#include <limits>

#include "zentavo/client/Audio.h"

namespace zentavo::client {

inline constexpr std::uint64_t NANOSECONDS_PER_SAMPLE = 1'000'000'000 / SAMPLE_RATE_HZ;
static_assert(NANOSECONDS_PER_SAMPLE * SAMPLE_RATE_HZ == 1'000'000'000, "a sample lasts a whole number of nanoseconds");
inline constexpr std::uint64_t FRAME_NANOSECONDS = NANOSECONDS_PER_SAMPLE * FRAME_SAMPLES;

// a - b, clamped to a quarter of the signed range either way (times that far apart are no
// pairing of anything), so that sums and negations of the result cannot overflow.
inline std::int64_t signedDifference(std::uint64_t a, std::uint64_t b) {
    constexpr std::uint64_t LIMIT = std::uint64_t{1} << 61;
    if (a >= b) return a - b > LIMIT ? static_cast<std::int64_t>(LIMIT) : static_cast<std::int64_t>(a - b);
    return b - a > LIMIT ? -static_cast<std::int64_t>(LIMIT) : -static_cast<std::int64_t>(b - a);
}

// How many samples a span of nanoseconds holds, to the nearest (halves away from zero).
inline std::int64_t samplesIn(std::int64_t nanoseconds) {
    constexpr std::int64_t PER = static_cast<std::int64_t>(NANOSECONDS_PER_SAMPLE);
    return nanoseconds >= 0 ? (nanoseconds + PER / 2) / PER : -((-nanoseconds + PER / 2) / PER);
}

}  // namespace zentavo::client
