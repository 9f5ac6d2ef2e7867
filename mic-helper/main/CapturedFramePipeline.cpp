// The IO path of SystemAudioTapCapture: tapped buffer lists in, mono 16 kHz floats out.

#include <algorithm>

#include "RateText.h"
#include "ZentavoSystemAudioCapture.h"

namespace zentavo::mic {

void SystemAudioTapCapture::configureAudioProcessing(const hw::AudioStreamBasicDescription& format) {
    channelCount = std::max<std::int64_t>(format.mChannelsPerFrame, 1);
    resampler.emplace(format.mSampleRate, channelCount);
    rateDetector.emplace(format.mSampleRate);
}

void SystemAudioTapCapture::handleInput(const hw::AudioBufferList* inputData) {
    if (inputData == nullptr) return;
    // The list is variable-length: mNumberBuffers buffers follow its count.
    const hw::AudioBuffer* buffers = inputData->mBuffers;
    const hw::AudioBuffer* buffer = nullptr;
    for (std::uint32_t i = 0; i < inputData->mNumberBuffers; ++i) {
        if (buffers[i].mData != nullptr) {
            buffer = &buffers[i];
            break;
        }
    }
    if (buffer == nullptr) return;
    const std::int64_t sampleCount = buffer->mDataByteSize / sizeof(float);
    if (sampleCount == 0) return;
    updateSampleRate(sampleCount / channelCount);
    const std::vector<float> converted = resampler->process(static_cast<const float*>(buffer->mData), sampleCount);
    pending.insert(pending.end(), converted.begin(), converted.end());
    flushPendingSamples();
}

void SystemAudioTapCapture::updateSampleRate(std::int64_t frames) {
    const std::optional<double> rate = rateDetector->observe(frames, hw::uptimeNanoseconds());
    if (!rate) return;
    writeLine("capture sample rate changed: " + formatRate(*rate) + " Hz\n");
    resampler->updateSourceRate(*rate);
}

void SystemAudioTapCapture::flushPendingSamples() {
    if (pending.size() < FLUSH_THRESHOLD_SAMPLES) return;
    // The results are not examined: samples that cannot be written are dropped, never retried.
    std::fwrite(pending.data(), sizeof(float), pending.size(), out);
    std::fflush(out);
    pending.clear();  // keeps its storage
}

}  // namespace zentavo::mic
