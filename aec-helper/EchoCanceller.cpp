#include "EchoCanceller.h"

#include <cmath>
#include <utility>

#if ZENTAVO_HAVE_AEC3
#include <EchoCanceller3Factory.h>

#include "EchoCanceller3Tuning.h"
#endif

namespace zentavo::aec {

namespace {

// How long the module adapted to the far end's timing before a jump goes on giving the output:
// longer than a module started on the new timing takes to cancel 10 dB (0.4 to 0.8 s).
constexpr int HANDOVER_FRAMES = 100;

// The two analog levels the module is told in turn, each change meaning "the echo path's gain
// changed". No gain control runs, so the level itself reaches nothing else.
constexpr int ANALOG_LEVEL = 255;
constexpr int ANALOG_LEVEL_AFTER_CHANGE = 254;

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

namespace {

apm::ModuleHandle configuredModule([[maybe_unused]] const FilterTuning& tuning) {
    webrtc::AudioProcessingBuilder builder;
#if ZENTAVO_HAVE_AEC3
    // The default keeps the module's own echo canceller untouched (no factory at all), so that
    // its output stays exactly the module's.
    if (!tuning.isDefault()) builder.SetEchoControlFactory(aec3::makeEchoCanceller3Factory(echoCanceller3Config(tuning)));
#endif
    apm::ModuleHandle module = apm::createModule(builder);
    if (module) {
        webrtc::AudioProcessing::Config config = filterConfig();
        // The duplex profile watches the linear filter's output (EchoPathChangeDetector); the
        // module's own output stays as it is without it.
        config.echo_canceller.export_linear_aec_output = tuningCompensatesClockDrift(tuning);
        module->ApplyConfig(config);
    }
    return module;
}

}  // namespace

std::optional<EchoCanceller> EchoCanceller::create(int delayHintMs, const FilterTuning& tuning) {
    apm::ModuleHandle module = configuredModule(tuning);
    if (!module) return std::nullopt;
    apm::ModuleHandle waiting;
    if (tuningCompensatesClockDrift(tuning)) {
        waiting = configuredModule(tuning);
        if (!waiting) return std::nullopt;
    }
    return EchoCanceller(std::move(module), std::move(waiting), delayHintMs, tuning);
}

EchoCanceller::EchoCanceller(apm::ModuleHandle module, apm::ModuleHandle waiting, int delayHintMs, const FilterTuning& tuning)
    : module(std::move(module)),
      tuning(tuning),
      waiting(std::move(waiting)),
      streamConfig(protocol::SAMPLE_RATE_HZ, 1),
      delayHintMs(delayHintMs) {
    if (tuningCompensatesClockDrift(tuning)) {
        drift.emplace();
#if ZENTAVO_HAVE_AEC3
        captureAlignmentSamples = echoCanceller3Config(tuning).delay.fixed_capture_delay_samples;
#endif
        watchModule();
    }
}

void EchoCanceller::watchModule() {
    pathWatch.emplace(PathWatch{ModuleCaptureReplica(captureAlignmentSamples), {}, {}, {}, {}});
    analogLevel = ANALOG_LEVEL;
}

void EchoCanceller::watchPath() {
#if ZENTAVO_HAVE_AEC3
    PathWatch& watch = *pathWatch;
    watch.replica.process(watch.microphone, watch.seen);
    std::array<float, protocol::FRAME_SAMPLES>* channels = &watch.linearOutput;
    if (!module->GetLinearAecOutput(rtc::ArrayView<std::array<float, protocol::FRAME_SAMPLES>>(channels, 1))) return;
    if (watch.detector.observe(watch.seen, watch.linearOutput)) {
        // Told with the next frame.
        analogLevel = analogLevel == ANALOG_LEVEL ? ANALOG_LEVEL_AFTER_CHANGE : ANALOG_LEVEL;
        ++pathChangesSeen;
    }
#endif
}

int EchoCanceller::startModuleAfterJump() {
    // At the placement the module that waited for it takes the new timing; at a later jump a
    // new one starts.
    apm::ModuleHandle fresh = waiting ? std::move(waiting) : configuredModule(tuning);
    waiting = nullptr;
    if (!fresh) return webrtc::AudioProcessing::kUnspecifiedError;
    // Jumps in quick succession keep the oldest module, the one that has converged.
    if (!outgoing) outgoing = module;
    module = std::move(fresh);
    framesSinceJump = 0;
    watchModule();
    return 0;
}

int EchoCanceller::processFarEnd(protocol::Frame& frame) {
    silenceNonFinite(frame);
    if (drift) {
        if (drift->jumps() != jumpsSeen) {
            jumpsSeen = drift->jumps();
            if (const int status = startModuleAfterJump(); status != 0) return status;
        }
        if (waiting) {
            waitingFrame.fill(0.0f);
            float* waitingChannels[1] = {waitingFrame.data()};
            if (const int status = waiting->ProcessReverseStream(waitingChannels, streamConfig, streamConfig, waitingChannels); status != 0) {
                return status;
            }
        }
        drift->processFarEnd(frame, &farEndBefore);
        if (outgoing) {
            float* beforeChannels[1] = {farEndBefore.data()};
            if (const int status = outgoing->ProcessReverseStream(beforeChannels, streamConfig, streamConfig, beforeChannels); status != 0) {
                return status;
            }
        }
    }
    float* channels[1] = {frame.data()};
    return module->ProcessReverseStream(channels, streamConfig, streamConfig, channels);
}

int EchoCanceller::processNearEnd(protocol::Frame& frame, std::FILE* statisticsOut) {
    // The module clamps hints above its range itself and reports that as a warning only.
    module->set_stream_delay_ms(delayHintMs);
    silenceNonFinite(frame);
    if (drift) {
        drift->observeNearEnd(frame);
        if (waiting && drift->nearFramesSeen() <= ClockDriftCompensator::MOST_FRAMES_UNPLACED) {
            waitingFrame = frame;
            float* waitingChannels[1] = {waitingFrame.data()};
            waiting->set_stream_delay_ms(delayHintMs);
            if (const int status = waiting->ProcessStream(waitingChannels, streamConfig, streamConfig, waitingChannels); status != 0) {
                return status;
            }
        } else if (waiting) {
            waiting = nullptr;  // the far end passed at its own timing all along
        }
        if (outgoing) {
            outgoingFrame = frame;
            float* outgoingChannels[1] = {outgoingFrame.data()};
            outgoing->set_stream_delay_ms(delayHintMs);
            if (const int status = outgoing->ProcessStream(outgoingChannels, streamConfig, streamConfig, outgoingChannels); status != 0) {
                return status;
            }
        }
    }
    if (pathWatch) {
        module->set_stream_analog_level(analogLevel);
        pathWatch->microphone = frame;
    }
    float* channels[1] = {frame.data()};
    const int status = module->ProcessStream(channels, streamConfig, streamConfig, channels);
    if (status != 0) return status;
    if (pathWatch) watchPath();
    if (outgoing) {
        if (++framesSinceJump < HANDOVER_FRAMES) {
            frame = outgoingFrame;
        } else {
            // Over one frame from the one output to the other, so that the change makes no click.
            for (std::size_t n = 0; n < frame.size(); ++n) {
                const float weight = static_cast<float>(n + 1) / static_cast<float>(frame.size());
                frame[n] = weight * frame[n] + (1.0f - weight) * outgoingFrame[n];
            }
            outgoing = nullptr;
            drift->dropPreviousTiming();
        }
    }
    ++nearEndFrames;
    if (nearEndFrames % protocol::STATISTICS_INTERVAL_FRAMES == 0) {
        const std::string line = protocol::formatStatisticsLine(statistics());
        std::fwrite(line.data(), 1, line.size(), statisticsOut);
        std::fflush(statisticsOut);
    }
    return 0;
}

protocol::FilterStatistics EchoCanceller::statistics() {
    // From the module whose output the stream gets.
    const webrtc::AudioProcessingStats record = (outgoing ? outgoing : module)->GetStatistics();
    return {apm::toStd(record.echo_return_loss), apm::toStd(record.echo_return_loss_enhancement),
            apm::toStd(record.delay_ms), apm::toStd(record.residual_echo_likelihood)};
}

}  // namespace zentavo::aec
