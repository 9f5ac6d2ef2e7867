#include "EchoCanceller.h"

#include <cmath>
#include <utility>

#if ZENTAVO_HAVE_AEC3
#include <EchoCanceller3Factory.h>

#include "EchoCanceller3Tuning.h"
#endif

namespace zentavo::aec {

namespace {

// One sample that is not a finite number would poison the module's filters for the rest of the
// stream; as silence it costs one sample.
void silenceNonFinite(protocol::Frame& frame) {
    for (float& sample : frame) {
        if (!std::isfinite(sample)) sample = 0.0f;
    }
}

}  // namespace

webrtc::AudioProcessing::Config filterConfig() {
    webrtc::AudioProcessing::Config config;
    apm::alignWithSeries2Defaults(config);
    config.high_pass_filter.enabled = true;
    config.echo_canceller.enabled = true;
    return config;
}

std::optional<EchoCanceller> EchoCanceller::create(int delayHintMs, [[maybe_unused]] const FilterTuning& tuning) {
    webrtc::AudioProcessingBuilder builder;
#if ZENTAVO_HAVE_AEC3
    // The default keeps the module's own echo canceller untouched (no factory at all), so that
    // its output stays exactly the module's.
    if (!tuning.isDefault()) builder.SetEchoControlFactory(aec3::makeEchoCanceller3Factory(echoCanceller3Config(tuning)));
#endif
    apm::ModuleHandle module = apm::createModule(builder);
    if (!module) return std::nullopt;
    module->ApplyConfig(filterConfig());
    return EchoCanceller(std::move(module), delayHintMs, tuningCompensatesClockDrift(tuning));
}

EchoCanceller::EchoCanceller(apm::ModuleHandle module, int delayHintMs, bool compensateDrift)
    : module(std::move(module)), streamConfig(protocol::SAMPLE_RATE_HZ, 1), delayHintMs(delayHintMs) {
    if (compensateDrift) drift.emplace();
}

int EchoCanceller::processFarEnd(protocol::Frame& frame) {
    silenceNonFinite(frame);
    if (drift) drift->processFarEnd(frame);
    float* channels[1] = {frame.data()};
    return module->ProcessReverseStream(channels, streamConfig, streamConfig, channels);
}

int EchoCanceller::processNearEnd(protocol::Frame& frame, std::FILE* statisticsOut) {
    // The module clamps hints above its range itself and reports that as a warning only.
    module->set_stream_delay_ms(delayHintMs);
    silenceNonFinite(frame);
    if (drift) drift->observeNearEnd(frame);
    float* channels[1] = {frame.data()};
    const int status = module->ProcessStream(channels, streamConfig, streamConfig, channels);
    if (status != 0) return status;
    ++nearEndFrames;
    if (nearEndFrames % protocol::STATISTICS_INTERVAL_FRAMES == 0) {
        const std::string line = protocol::formatStatisticsLine(statistics());
        std::fwrite(line.data(), 1, line.size(), statisticsOut);
        std::fflush(statisticsOut);
    }
    return 0;
}

protocol::FilterStatistics EchoCanceller::statistics() {
    const webrtc::AudioProcessingStats record = module->GetStatistics();
    return {apm::toStd(record.echo_return_loss), apm::toStd(record.echo_return_loss_enhancement),
            apm::toStd(record.delay_ms), apm::toStd(record.residual_echo_likelihood)};
}

}  // namespace zentavo::aec
