#pragma once
// The far end delayed by a number of samples that need not be whole and may change from sample
// to sample: the clock-drift compensator's resampler. Kaiser-windowed sinc interpolation over 32
// taps, so every output sample also trails by the kernel's half width (HALF_TAPS samples, 1 ms).

#include <cstdint>
#include <vector>

namespace zentavo::aec {

class FractionalDelayLine {
public:
    static constexpr int HALF_TAPS = 16;
    static constexpr double MAX_DELAY_SAMPLES = 12000.0;  // 750 ms

    FractionalDelayLine();

    // Takes one sample in and gives the signal `delaySamples` (0 to MAX_DELAY_SAMPLES, clamped)
    // plus HALF_TAPS samples ago; before the first samples, silence.
    float process(float sample, double delaySamples);

private:
    std::vector<float> ring;
    std::int64_t written = 0;
    // The kernel's taps for the fraction they were computed for: the delay moves by far less
    // than a table step from one sample to the next, so they are computed again only when it
    // has moved by one.
    std::vector<float> taps;
    double tapsFraction = -1.0;
};

}  // namespace zentavo::aec
