#pragma once
// The one place that knows which series of webrtc-audio-processing the filter is built against.
// The 2.x series is the target; the 1.x series (Debian 13, Ubuntu 24.04) builds too.

#include <optional>

#if __has_include(<api/audio/audio_processing.h>)
#include <api/audio/audio_processing.h>
#define ZENTAVO_APM_SERIES 2
#else
#include <modules/audio_processing/include/audio_processing.h>
#define ZENTAVO_APM_SERIES 1
#endif

namespace zentavo::aec::apm {

using ModuleHandle = rtc::scoped_refptr<webrtc::AudioProcessing>;

// 2.x hands back a reference-counted handle, 1.x a raw pointer with no reference held yet;
// the handle owns either correctly.
inline ModuleHandle createModule(webrtc::AudioProcessingBuilder& builder) { return ModuleHandle(builder.Create()); }

// Statistics members are std::optional in 2.x and absl::optional in 1.x.
template <typename Optional>
auto toStd(const Optional& value) -> std::optional<std::decay_t<decltype(*value)>> {
    if (!value.has_value()) return std::nullopt;
    return *value;
}

// 1.x switches a residual echo detector on by default and picks the internal rate by CPU family;
// align both with the 2.x defaults so that both builds process and report alike.
inline void alignWithSeries2Defaults([[maybe_unused]] webrtc::AudioProcessing::Config& config) {
#if ZENTAVO_APM_SERIES == 1
    config.residual_echo_detector.enabled = false;
    config.pipeline.maximum_internal_processing_rate = 48000;
    config.gain_controller2.adaptive_digital.max_gain_change_db_per_second = 6.0f;
#endif
}

}  // namespace zentavo::aec::apm
