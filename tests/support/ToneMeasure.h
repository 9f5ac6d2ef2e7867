#pragma once
// Measuring the tones that tests play, in captured or recorded audio.

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace zentavo::testing {

// Amplitude of the `frequency` component of `samples` taken at `rate` (Goertzel): about A for a
// sine of amplitude A, near 0 for a tone that is not there.
inline double toneAmplitude(const std::vector<float>& samples, double frequency, double rate = 16000.0) {
    const double coefficient = 2.0 * std::cos(2.0 * std::numbers::pi * frequency / rate);
    double s1 = 0.0, s2 = 0.0;
    for (const float x : samples) {
        const double s0 = x + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    return 2.0 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(samples.size());
}

}  // namespace zentavo::testing
