#pragma once
// Turns interleaved float frames of any channel count and rate into one seamless mono stream at
// 16 kHz: channel mean, a three-point moving average above 32 kHz, straight-line interpolation.

#include <cstdint>
#include <vector>

namespace zentavo::mic {

inline constexpr double OUTPUT_SAMPLE_RATE = 16000.0;

// Source rates outside [MIN_SOURCE_RATE, infinity) -- zero, negative, not a number, infinite, or
// so low that one block would expand without bound -- produce no output until a valid rate comes.
inline constexpr double MIN_SOURCE_RATE = 1000.0;

class MonoResampler {
public:
    MonoResampler(double sourceRate, std::int64_t channelCount)
        : sourceRate(sourceRate), channelCount(channelCount < 1 ? 1 : channelCount) {}

    // A different rate restarts the state (read position and history); the same rate keeps it.
    void updateSourceRate(double rate);

    // The 16 kHz mono output of `sampleCount` interleaved floats (all channels counted).
    std::vector<float> process(const float* samples, std::int64_t sampleCount);

private:
    std::vector<float> createMonoSamples(const float* samples, std::int64_t sampleCount) const;
    std::vector<float> applyAntiAliasFilter(std::vector<float> samples);
    std::vector<float> resample(const std::vector<float>& samples);
    bool hasValidSourceRate() const;

    double sourceRate;
    std::int64_t channelCount;
    double phase = 0.0;  // where the next output lies, in input samples from the next block's start
    float lastSample = 0.0f;
    float antiAliasSample1 = 0.0f;
    float antiAliasSample2 = 0.0f;
};

}  // namespace zentavo::mic
