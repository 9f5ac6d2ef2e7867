#pragma once
// Reaches the IO path of SystemAudioTapCapture directly, as the platform's IO block does, for the
// pipeline tests and the pipeline benchmark.

#include "ZentavoSystemAudioCapture.h"

namespace zentavo::mic {

struct SystemAudioTapCaptureTestAccess {
    static void configure(SystemAudioTapCapture& capture, double rate, std::uint32_t channels) {
        hw::AudioStreamBasicDescription format{};
        format.mSampleRate = rate;
        format.mChannelsPerFrame = channels;
        capture.configureAudioProcessing(format);
    }
    static void handleInput(SystemAudioTapCapture& capture, const hw::AudioBufferList* list) { capture.handleInput(list); }
    static std::size_t pending(const SystemAudioTapCapture& capture) { return capture.pending.size(); }
    static std::int64_t channelCount(const SystemAudioTapCapture& capture) { return capture.channelCount; }
};

}  // namespace zentavo::mic
