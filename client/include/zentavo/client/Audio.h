#pragma once
// The audio both helpers speak: mono 32-bit floats at 16000 Hz, in 10 ms frames of 160 samples
// (the filter's frames; the capture stream is the same format without framing).

#include <array>
#include <cstddef>

namespace zentavo::client {

inline constexpr int SAMPLE_RATE_HZ = 16000;
inline constexpr std::size_t FRAME_SAMPLES = 160;

using Frame = std::array<float, FRAME_SAMPLES>;

}  // namespace zentavo::client
