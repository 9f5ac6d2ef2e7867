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

CapturePipeline::CapturePipeline(double sourceRate, std::int64_t channelCount, CaptureOutput& output, bool clockLines)
    : resampler(sourceRate, channelCount), rateDetector(sourceRate), clockLines(clockLines), output(output) {}

void CapturePipeline::handleBuffer(const float* samples, std::int64_t sampleCount, std::uint64_t atNanoseconds,
                                   std::int64_t bufferChannels, std::optional<double> deviceSampleTime) {
    if (sampleCount <= 0) return;
    noticeDroppedOld();
    if (bufferChannels > 0 && bufferChannels != resampler.channels()) {
        resampler.updateChannelCount(bufferChannels);
        clockDue = true;
    }
    const std::int64_t frames = sampleCount / resampler.channels();
    updateSampleRate(frames, atNanoseconds, deviceSampleTime);
    noticeSilence(samples, sampleCount, frames);
    writeClockLine(atNanoseconds);
    resampler.process(samples, sampleCount, pending);
    flushPendingSamples();
}

void CapturePipeline::lostBeforeNext(std::int64_t frames) {
    framesLostInRing += frames;
    clockDue = true;
}

void CapturePipeline::dropOld(std::int64_t frames) {
    if (frames <= 0) return;
    framesDroppedOld += frames;
    lostBeforeNext(frames);
}

void CapturePipeline::noticeDroppedOld() {
    if (framesDroppedOld == 0) return;
    const double rate = rateDetector.getCurrentRate();
    if (rate > 0.0 && std::isfinite(rate)) output.writeLine(protocol::droppedLine(static_cast<double>(framesDroppedOld) / rate));
    framesDroppedOld = 0;
}

void CapturePipeline::writeClockLine(std::uint64_t atNanoseconds) {
    if (!clockLines) return;
    if (!clockDue && atNanoseconds >= lastClockAt && atNanoseconds - lastClockAt < CLOCK_LINE_NANOSECONDS) return;
    const double rate = rateDetector.getCurrentRate();
    if (!(rate > 0.0) || !std::isfinite(rate)) return;
    // The next sample out is the first that this buffer gives; the resampler says where in the
    // buffer (or just before it) that sample lies.
    const double offset = resampler.nextOutputFrame() / rate * 1e9;
    const double at = static_cast<double>(atNanoseconds) + offset;
    const std::uint64_t sampleAt = at > 0.0 ? static_cast<std::uint64_t>(std::llround(at)) : 0;
    output.writeLine(protocol::clockLine(samplesWritten + pending.size(), sampleAt));
    lastClockAt = atNanoseconds;
    clockDue = false;
}

void CapturePipeline::giveSilence(double seconds) {
    rateDetector.restartWindow();
    lastSampleTime.reset();
    framesLostInRing = 0;
    clockDue = true;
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
            const std::int64_t unexplained = elapsed - lastFrames - framesLostInRing;
            if (unexplained != 0) clockDue = true;
            noticeDropped(unexplained);
        } else {
            clockDue = true;  // the device's count restarted or went back
        }
    }
    lastSampleTime = deviceSampleTime;
    lastFrames = frames;
    framesLostInRing = 0;
    const std::optional<double> rate = rateDetector.observe(elapsed, atNanoseconds);
    if (!rate) return;
    output.writeLine(protocol::rateChangedLine(*rate));
    resampler.updateSourceRate(*rate);
    clockDue = true;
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
    samplesWritten += pending.size();
    pending.clear();  // keeps its storage
}

}  // namespace zentavo::mic
