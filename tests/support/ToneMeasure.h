#pragma once
// Measuring the tones that tests play, in captured or recorded audio.

#include <algorithm>
#include <cmath>
#include <cstddef>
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

// The `frequency` amplitude that most `window`-sample stretches of `samples` show: the median of
// their amplitudes. A player or graph that drops a cycle on a loaded machine shifts the tone's
// phase from there on, which pulls a whole second's amplitude down (by up to all of it), but only
// that of the stretch it falls in.
inline double medianToneAmplitude(const std::vector<float>& samples, double frequency, std::size_t window = 1600,
                                  double rate = 16000.0) {
    std::vector<double> levels;
    for (std::size_t start = 0; window > 0 && start + window <= samples.size(); start += window) {
        levels.push_back(toneAmplitude(std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(start),
                                                          samples.begin() + static_cast<std::ptrdiff_t>(start + window)),
                                       frequency, rate));
    }
    if (levels.empty()) return 0.0;
    const auto middle = levels.begin() + static_cast<std::ptrdiff_t>(levels.size() / 2);
    std::nth_element(levels.begin(), middle, levels.end());
    return *middle;
}

// The root-mean-square level that most `window`-sample stretches of `samples` show (the median):
// a click where a loaded player or graph dropped a cycle is loud in the stretch it falls in only.
inline double medianRms(const std::vector<float>& samples, std::size_t window = 1600) {
    std::vector<double> levels;
    for (std::size_t start = 0; window > 0 && start + window <= samples.size(); start += window) {
        double energy = 0.0;
        for (std::size_t i = start; i < start + window; ++i) energy += static_cast<double>(samples[i]) * samples[i];
        levels.push_back(std::sqrt(energy / static_cast<double>(window)));
    }
    if (levels.empty()) return 0.0;
    const auto middle = levels.begin() + static_cast<std::ptrdiff_t>(levels.size() / 2);
    std::nth_element(levels.begin(), middle, levels.end());
    return *middle;
}

}  // namespace zentavo::testing
