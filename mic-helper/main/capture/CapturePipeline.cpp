#include "CapturePipeline.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "zentavo/protocol/CaptureLines.h"

namespace zentavo::mic {

namespace {

// Sample-time advances beyond this (a minute at the highest rate) are a restarted count, not a gap.
constexpr double MAX_COUNTED_ADVANCE_FRAMES = 60.0 * 96000.0;

}  // namespace

CapturePipeline::CapturePipeline(double sourceRate, std::int64_t channelCount, CaptureOutput& output)
    : resampler(sourceRate, channelCount), rateDetector(sourceRate), output(output) {}

void CapturePipeline::handleBuffer(const float* samples, std::int64_t sampleCount, std::uint64_t atNanoseconds,
                                   std::int64_t bufferChannels, std::optional<double> deviceSampleTime) {
    if (sampleCount <= 0) return;
    if (bufferChannels > 0) resampler.updateChannelCount(bufferChannels);
    const std::int64_t frames = sampleCount / resampler.channels();
    updateSampleRate(frames, atNanoseconds, deviceSampleTime);
    noticeSilence(samples, sampleCount, frames);
    resampler.process(samples, sampleCount, pending);
    flushPendingSamples();
}

void CapturePipeline::giveSilence(double seconds) {
    rateDetector.restartWindow();
    lastSampleTime.reset();
    framesLostInRing = 0;
    if (!(seconds > 0.0) || !std::isfinite(seconds)) return;
    pending.resize(pending.size() + static_cast<std::size_t>(std::llround(seconds * OUTPUT_SAMPLE_RATE)), 0.0f);
    flushPendingSamples();
}

void CapturePipeline::updateSampleRate(std::int64_t frames, std::uint64_t atNanoseconds, std::optional<double> deviceSampleTime) {
    // The frames the device went through since the latest buffer (those of that buffer and of any
    // dropped after it), where its sample time says; the delivered frames where it does not, or
    // where it went back or jumped past any plausible gap (the device restarted its count).
    std::int64_t elapsed = frames;
    if (deviceSampleTime && lastSampleTime && std::isfinite(*deviceSampleTime)) {
        const double advance = *deviceSampleTime - *lastSampleTime;
        if (advance > 0.0 && advance <= MAX_COUNTED_ADVANCE_FRAMES) {
            elapsed = static_cast<std::int64_t>(std::llround(advance));
            noticeDropped(elapsed - lastFrames - framesLostInRing);
        }
    }
    lastSampleTime = deviceSampleTime;
    lastFrames = frames;
    framesLostInRing = 0;
    const std::optional<double> rate = rateDetector.observe(elapsed, atNanoseconds);
    if (!rate) return;
    output.writeLine(protocol::rateChangedLine(*rate));
    resampler.updateSourceRate(*rate);
}

void CapturePipeline::noticeDropped(std::int64_t frames) {
    const double rate = rateDetector.getCurrentRate();
    if (!(rate > 0.0) || !std::isfinite(rate) || static_cast<double>(frames) < DROP_NOTICE_SECONDS * rate) return;
    output.writeLine(protocol::droppedLine(static_cast<double>(frames) / rate));
}

void CapturePipeline::noticeSilence(const float* samples, std::int64_t sampleCount, std::int64_t frames) {
    if (silenceNoticed) return;
    // Exact zeros: a tap without the permission to record delivers digital silence, which no
    // real recording of a quiet machine does for long.
    if (!std::all_of(samples, samples + sampleCount, [](float sample) { return sample == 0.0f; })) {
        silentFrames = 0;
        return;
    }
    silentFrames += frames;
    const double rate = rateDetector.getCurrentRate();
    if (!(rate > 0.0) || !std::isfinite(rate) || static_cast<double>(silentFrames) < protocol::SILENCE_NOTICE_SECONDS * rate) {
        return;
    }
    output.writeLine(protocol::SILENCE_LINE);
    silenceNoticed = true;
}

void CapturePipeline::flushPendingSamples() {
    if (pending.size() < FLUSH_THRESHOLD_SAMPLES) return;
    output.writeSamples(pending);
    pending.clear();  // keeps its storage
}

}  // namespace zentavo::mic
