/*
 * Converts audio block by block: process() averages the channels, smooths the result when the
 * source rate is high, then interpolates at the output rate. The read position and the last
 * samples carry over between calls, so blocks must arrive in stream order for the joins to be
 * seamless.
 */
#include "MonoResampler.h"

#include <cmath>

namespace zentavo::mic {

void MonoResampler::updateSourceRate(double rate) {
    if (rate == sourceRate) return;
    sourceRate = rate;
    phase = 0.0;
    lastSample = 0.0f;
    antiAliasSample1 = 0.0f;
    antiAliasSample2 = 0.0f;
}

bool MonoResampler::hasValidSourceRate() const { return std::isfinite(sourceRate) && sourceRate >= MIN_SOURCE_RATE; }

std::vector<float> MonoResampler::process(const float* samples, std::int64_t sampleCount) {
    if (!hasValidSourceRate()) return {};
    std::vector<float> mono = createMonoSamples(samples, sampleCount);
    if (mono.empty()) return {};
    return resample(applyAntiAliasFilter(std::move(mono)));
}

std::vector<float> MonoResampler::createMonoSamples(const float* samples, std::int64_t sampleCount) const {
    // Integer division drops an incomplete last frame: 5 floats in 2 channels give 2 frames.
    const std::int64_t frameCount = sampleCount / channelCount;
    if (frameCount <= 0) return {};
    if (channelCount == 1) return std::vector<float>(samples, samples + frameCount);
    std::vector<float> mono(static_cast<std::size_t>(frameCount));
    const auto channels = static_cast<float>(channelCount);
    for (std::int64_t f = 0; f < frameCount; ++f) {
        float sum = 0.0f;
        for (std::int64_t c = 0; c < channelCount; ++c) sum += samples[f * channelCount + c];
        mono[static_cast<std::size_t>(f)] = sum / channels;
    }
    return mono;
}

std::vector<float> MonoResampler::applyAntiAliasFilter(std::vector<float> samples) {
    if (!(sourceRate / OUTPUT_SAMPLE_RATE > 2.0)) return samples;
    for (float& sample : samples) {
        // The raw input is saved before it is overwritten, because the history must hold
        // unfiltered samples. From a fresh state, inputs 3, 3, 3 become 1, 2, 3.
        const float input = sample;
        sample = ((input + antiAliasSample1) + antiAliasSample2) / 3.0f;
        antiAliasSample2 = antiAliasSample1;
        antiAliasSample1 = input;
    }
    return samples;
}

std::vector<float> MonoResampler::resample(const std::vector<float>& samples) {
    const double step = sourceRate / OUTPUT_SAMPLE_RATE;
    const auto n = static_cast<std::int64_t>(samples.size());
    std::vector<float> output;
    output.reserve(static_cast<std::size_t>(std::trunc(static_cast<double>(n) / step)) + 2);
    double position = phase;
    while (position < static_cast<double>(n)) {
        const auto i = static_cast<std::int64_t>(position);
        const auto fraction = static_cast<float>(position - static_cast<double>(i));
        // Output runs one input sample late, so index 0 can interpolate from the previous block's
        // last sample.
        const float previous = i == 0 ? lastSample : samples[static_cast<std::size_t>(i - 1)];
        const float current = samples[static_cast<std::size_t>(i)];
        output.push_back(previous + (current - previous) * fraction);
        position += step;
    }
    // Carries the overshoot into the next block: at 48 kHz the step is 3, so 4 samples are read at
    // 0 and 3, and position 6 leaves a phase of 2.
    phase = position - static_cast<double>(n);
    // Needs a non-empty block, which process() ensures by returning early.
    lastSample = samples.back();
    return output;
}

}  // namespace zentavo::mic
