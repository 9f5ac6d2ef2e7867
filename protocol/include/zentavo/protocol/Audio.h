#pragma once
// The audio both helpers speak: mono 32-bit little-endian floats at 16000 Hz, in 10 ms frames of
// 160 samples (the filter's frames; the capture stream is the same format without framing).

#include <array>
#include <bit>
#include <cstddef>

namespace zentavo::protocol {

static_assert(std::endian::native == std::endian::little,
              "samples travel as the in-memory form of little-endian floats");

inline constexpr int SAMPLE_RATE_HZ = 16000;
inline constexpr std::size_t FRAME_SAMPLES = 160;
inline constexpr std::size_t FRAME_BYTES = FRAME_SAMPLES * sizeof(float);

using Frame = std::array<float, FRAME_SAMPLES>;

}  // namespace zentavo::protocol
