// Compiled against the library's source tree, with its compile command, by
// scripts/webrtc-audio-processing.sh; never by the project's own build.
#include "EchoCanceller3Factory.h"

#include <optional>

#include "modules/audio_processing/aec3/echo_canceller3.h"

namespace zentavo::aec3 {

namespace {

class EchoCanceller3Factory final : public webrtc::EchoControlFactory {
public:
    explicit EchoCanceller3Factory(const webrtc::EchoCanceller3Config& config) : config(config) {}

    std::unique_ptr<webrtc::EchoControl> Create(int sampleRateHz, int renderChannels, int captureChannels) override {
        // No separate multichannel configuration: the module then uses `config` for every
        // channel layout, as it does with its default.
        return std::make_unique<webrtc::EchoCanceller3>(config, std::nullopt, sampleRateHz,
                                                        static_cast<size_t>(renderChannels),
                                                        static_cast<size_t>(captureChannels));
    }

private:
    const webrtc::EchoCanceller3Config config;
};

}  // namespace

std::unique_ptr<webrtc::EchoControlFactory> makeEchoCanceller3Factory(const webrtc::EchoCanceller3Config& config) {
    return std::make_unique<EchoCanceller3Factory>(config);
}

}  // namespace zentavo::aec3
