/*
 * Each call to process() mixes a block down into `mono`, smooths it in place and interpolates from
 * it, in that order. The read position, the last mono sample and two unsmoothed samples carry
 * over, so that interpolation and smoothing continue across block borders. A changed rate or
 * channel count clears them.
 */
#include "MonoResampler.h"

#include <algorithm>
#include <cmath>

namespace zentavo::mic {

void MonoResampler::updateSourceRate(double rate) {
    if (rate == sourceRate) return;
    sourceRate = rate;
    restart();
}

void MonoResampler::updateChannelCount(std::int64_t channels) {
    channels = channels < 1 ? 1 : channels;
    if (channels == channelCount) return;
    channelCount = channels;
    restart();
}

void MonoResampler::restart() {
    phase = 0.0;
    lastSample = 0.0f;
    antiAliasSample1 = 0.0f;
    antiAliasSample2 = 0.0f;
}

double MonoResampler::nextOutputFrame() const {
    const double smoothing = sourceRate / OUTPUT_SAMPLE_RATE > 2.0 ? 1.0 : 0.0;
    // The average is centred one frame back, hence the extra 1. This threshold must match
    // applyAntiAliasFilter().
    return phase - 1.0 - smoothing;
}

bool MonoResampler::hasValidSourceRate() const { return std::isfinite(sourceRate) && sourceRate >= MIN_SOURCE_RATE; }

std::size_t MonoResampler::process(const float* samples, std::int64_t sampleCount, std::vector<float>& output) {
    // Stopping here keeps resample() from a useless step and from an empty `mono`, whose back() it
    // reads.
    if (!hasValidSourceRate() || !createMonoSamples(samples, sampleCount)) return 0;
    applyAntiAliasFilter();
    return resample(output);
}

bool MonoResampler::createMonoSamples(const float* samples, std::int64_t sampleCount) {
    // An incomplete last frame is dropped: 7 samples of 2 channels make 3 frames.
    const std::int64_t frameCount = sampleCount / channelCount;
    if (frameCount <= 0) return false;
    mono.resize(static_cast<std::size_t>(frameCount));
    if (channelCount == 1) {
        std::copy(samples, samples + frameCount, mono.begin());
        return true;
    }
    const auto channels = static_cast<float>(channelCount);
    for (std::int64_t f = 0; f < frameCount; ++f) {
        float sum = 0.0f;
        for (std::int64_t c = 0; c < channelCount; ++c) sum += samples[f * channelCount + c];
        mono[static_cast<std::size_t>(f)] = sum / channels;
    }
    return true;
}

void MonoResampler::applyAntiAliasFilter() {
    if (!(sourceRate / OUTPUT_SAMPLE_RATE > 2.0)) return;
    for (float& sample : mono) {
        // The history needs the unsmoothed value, which the next line overwrites.
        const float input = sample;
        sample = ((input + antiAliasSample1) + antiAliasSample2) / 3.0f;
        antiAliasSample2 = antiAliasSample1;
        antiAliasSample1 = input;
    }
}

std::size_t MonoResampler::resample(std::vector<float>& output) {
    const double step = sourceRate / OUTPUT_SAMPLE_RATE;
    const auto n = static_cast<std::int64_t>(mono.size());
    const std::size_t before = output.size();
    output.reserve(before + static_cast<std::size_t>(std::trunc(static_cast<double>(n) / step)) + 2);
    double position = phase;
    while (position < static_cast<double>(n)) {
        const auto i = static_cast<std::int64_t>(position);
        const auto fraction = static_cast<float>(position - static_cast<double>(i));
        // Position 2.5 gives the midpoint of mono[1] and mono[2]; below 1 the earlier neighbour is
        // the previous block's last sample.
        const float previous = i == 0 ? lastSample : mono[static_cast<std::size_t>(i - 1)];
        const float current = mono[static_cast<std::size_t>(i)];
        output.push_back(previous + (current - previous) * fraction);
        position += step;
    }
    // At 48 kHz, 512 frames from phase 0 give 171 outputs and end at 513, leaving phase 1.
    phase = position - static_cast<double>(n);
    lastSample = mono.back();
    return output.size() - before;
}

}  // namespace zentavo::mic
