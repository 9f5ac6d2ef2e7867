#pragma once
// How far the echo in the microphone signal trails the far end, measured by the generalised
// cross-correlation with phase transform over the latest quarter second: the lag at which the
// whitened cross-correlation peaks, to a fraction of a sample. The clock-drift tracker follows
// this lag over minutes.

#include <complex>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "Spectrum.h"

namespace zentavo::aec {

class EchoLagEstimator {
public:
    static constexpr std::size_t WINDOW_SAMPLES = 4096;  // of the microphone, 256 ms
    static constexpr std::size_t MAX_LAG_SAMPLES = 8192; // 512 ms

    EchoLagEstimator();

    // The far end's and the microphone's samples as they arrive; both streams count from their
    // first sample, and sample n of one is taken to be played when sample n of the other is heard.
    void addFarEnd(std::span<const float> samples);
    void addNearEnd(std::span<const float> samples);

    // The lag in samples (above 0, below MAX_LAG_SAMPLES) of the echo in the latest microphone window;
    // absent before a whole window, while the far end is quiet or has not reached the window's
    // end yet, or when the correlation has no clear peak (no echo, or talk drowning it).
    std::optional<double> estimate();

private:
    std::vector<float> far, near;  // rings of the latest samples
    std::int64_t farCount = 0, nearCount = 0;
    Spectrum spectrum;
    std::vector<std::complex<float>> work, farSpectrum;
    std::vector<float> correlation;
};

}  // namespace zentavo::aec
