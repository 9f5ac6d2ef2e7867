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

// Not thread-safe: one thread (the capture's own) uses it at a time.
class MonoResampler {
public:
    MonoResampler(double sourceRate, std::int64_t channelCount)
        : sourceRate(sourceRate), channelCount(channelCount < 1 ? 1 : channelCount) {}

    // A different rate restarts the state (read position and history); the same rate keeps it.
    void updateSourceRate(double rate);
    // So does a different channel count (below 1 counts as 1).
    void updateChannelCount(std::int64_t channels);
    std::int64_t channels() const { return channelCount; }

    // Appends the 16 kHz mono output of `sampleCount` interleaved floats (all channels counted)
    // to `output` and returns how many samples it appended. The mono samples are kept in storage
    // of the resampler's own that grows to the largest block seen, so once it and `output` have
    // room for a block, converting it allocates nothing.
    std::size_t process(const float* samples, std::int64_t sampleCount, std::vector<float>& output);

    // Where the next output sample lies, in input frames from the start of the next block given
    // to process(): the interpolation reads one frame back, and the smoothing above 32 kHz one
    // more. Negative when it lies in the block before.
    double nextOutputFrame() const;

private:
    // Each step works on `mono`: filled from the interleaved input, smoothed in place, then read.
    bool createMonoSamples(const float* samples, std::int64_t sampleCount);
    void applyAntiAliasFilter();
    std::size_t resample(std::vector<float>& output);
    bool hasValidSourceRate() const;
    void restart();

    double sourceRate;
    std::int64_t channelCount;
    double phase = 0.0;  // where the next output lies, in input samples from the next block's start
    float lastSample = 0.0f;
    float antiAliasSample1 = 0.0f;
    float antiAliasSample2 = 0.0f;
    std::vector<float> mono;
};

}  // namespace zentavo::mic
