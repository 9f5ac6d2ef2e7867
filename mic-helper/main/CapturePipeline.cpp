/*
 * Resamples captured buffers and passes the result on in batches, following changes of the source
 * rate as it goes.
 */
#include "CapturePipeline.h"

#include <algorithm>
#include <string>

#include "RateText.h"

namespace zentavo::mic {

// The count is clamped to at least 1 so that handleBuffer can divide by it; this-> picks the
// clamped member over the raw parameter.
CapturePipeline::CapturePipeline(double sourceRate, std::int64_t channelCount, CaptureOutput& output)
    : channelCount(std::max<std::int64_t>(channelCount, 1)),
      resampler(sourceRate, this->channelCount),
      rateDetector(sourceRate),
      output(output) {}

void CapturePipeline::handleBuffer(const float* samples, std::int64_t sampleCount, std::uint64_t nowNanoseconds) {
    if (sampleCount <= 0) return;
    // Runs before the conversion, so a newly detected rate already applies to this buffer.
    updateSampleRate(sampleCount / channelCount, nowNanoseconds);
    resampler.process(samples, sampleCount, pending);
    flushPendingSamples();
}

void CapturePipeline::updateSampleRate(std::int64_t frames, std::uint64_t nowNanoseconds) {
    const std::optional<double> rate = rateDetector.observe(frames, nowNanoseconds);
    if (!rate) return;
    output.writeLine("capture sample rate changed: " + formatRate(*rate) + " Hz\n");
    resampler.updateSourceRate(*rate);
}

void CapturePipeline::flushPendingSamples() {
    if (pending.size() < FLUSH_THRESHOLD_SAMPLES) return;
    output.writeSamples(pending);
    pending.clear();  // keeps its storage
}

}  // namespace zentavo::mic
