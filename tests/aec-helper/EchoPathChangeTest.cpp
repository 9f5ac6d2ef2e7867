// The duplex profile's watch on its echo path: the microphone rebuilt as the module's linear
// filter sees it, the detector that tells a changed echo path from double talk, and the whole
// in the filter on a scene whose echo path changes.

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "EchoCanceller.h"
#include "EchoPathChangeDetector.h"
#include "EchoScene.h"
#include "FilterTuning.h"
#include "InProcessFilter.h"
#include "WebRtcApm.h"
#include "zentavo/protocol/Audio.h"

#if ZENTAVO_HAVE_AEC3
#include <EchoCanceller3Factory.h>

#include "EchoCanceller3Tuning.h"
#endif

namespace zentavo::aec {
namespace {

constexpr std::size_t FRAME = protocol::FRAME_SAMPLES;
constexpr int FRAMES_PER_SECOND = protocol::SAMPLE_RATE_HZ / static_cast<int>(FRAME);

protocol::Frame frameAt(const std::vector<float>& signal, std::size_t index) {
    protocol::Frame frame{};
    std::copy_n(signal.begin() + static_cast<std::ptrdiff_t>(index * FRAME), FRAME, frame.begin());
    return frame;
}

TEST(ModuleCaptureReplica, MatchesTheMicrophoneAsTheModulesLinearFilterSeesIt) {
    if (!tuningSupported()) GTEST_SKIP() << "this build cannot configure the echo canceller";
#if ZENTAVO_HAVE_AEC3
    // With no far end the linear filter estimates nothing, so its output is the microphone as
    // it sees it: through the module's high-pass filter, after the capture alignment and framing.
    for (const int captureDelayMs : {0, 5, 20}) {
        const webrtc::EchoCanceller3Config config = echoCanceller3Config({FilterProfile::Duplex, captureDelayMs});
        webrtc::AudioProcessingBuilder builder;
        builder.SetEchoControlFactory(aec3::makeEchoCanceller3Factory(config));
        apm::ModuleHandle module = apm::createModule(builder);
        ASSERT_TRUE(module);
        webrtc::AudioProcessing::Config moduleConfig = filterConfig();
        moduleConfig.echo_canceller.export_linear_aec_output = true;
        module->ApplyConfig(moduleConfig);
        const webrtc::StreamConfig stream(protocol::SAMPLE_RATE_HZ, 1);
        ModuleCaptureReplica replica(config.delay.fixed_capture_delay_samples);
        // Talk with a hum below the high-pass filter's corner, which it must remove alike.
        std::vector<float> microphone = tools::makeSpeechLike(3 * protocol::SAMPLE_RATE_HZ, 180.0, 4);
        for (std::size_t n = 0; n < microphone.size(); ++n) microphone[n] += 0.05f * static_cast<float>(std::sin(0.02 * n));
        double error = 0.0, energy = 0.0;
        for (std::size_t i = 0; i < microphone.size() / FRAME; ++i) {
            protocol::Frame frame = frameAt(microphone, i), seen{}, linear{}, silence{};
            replica.process(frame, seen);
            float* silent[1] = {silence.data()};
            ASSERT_EQ(module->ProcessReverseStream(silent, stream, stream, silent), 0);
            float* channels[1] = {frame.data()};
            ASSERT_EQ(module->ProcessStream(channels, stream, stream, channels), 0);
            std::array<float, FRAME>* linearChannels = &linear;
            ASSERT_TRUE(module->GetLinearAecOutput(rtc::ArrayView<std::array<float, FRAME>>(linearChannels, 1)));
            for (std::size_t n = 0; n < FRAME; ++n) {
                error += (seen[n] - linear[n]) * (seen[n] - linear[n]);
                energy += linear[n] * linear[n];
            }
        }
        ASSERT_GT(energy, 0.0);
        EXPECT_LT(10.0 * std::log10(error / energy), -40.0) << "capture delay " << captureDelayMs << " ms";
    }
#endif
}

// A linear filter that had fitted the echo path `before`: the microphone hears the far end
// through `before` until `changeSeconds` and through `after` from there on (each a gain and a
// delay), plus near-end talk at `talkLevel` (0: none) from `talkFromSeconds` on; the filter's
// estimate stays the one that fits `before`, or, with `converged` false, estimates nothing.
struct Path {
    float gain;
    std::size_t delaySamples;
};
struct Case {
    std::string name;
    Path before, after;
    double changeSeconds;
    float talkLevel;
    double talkFromSeconds;
    bool converged;
    bool expectDetection;
};

TEST(EchoPathChangeDetector, FindsAChangedPathAtOnceAndNeverTakesDoubleTalkForOne) {
    constexpr double SECONDS = 12.0;
    const std::vector<Case> cases = {
        {"the devices moved", {0.5f, 40}, {0.5f, 360}, 6.0, 0.0f, 0.0, true, true},
        {"the loudspeaker turned down", {0.5f, 40}, {0.2f, 40}, 6.0, 0.0f, 0.0, true, true},
        {"the devices moved under near-end talk", {0.5f, 40}, {0.5f, 360}, 6.0, 0.2f, 5.0, true, true},
        {"double talk, talker as loud as the echo", {0.5f, 40}, {0.5f, 40}, 0.0, 0.5f, 4.0, true, false},
        {"double talk, talker four times as loud", {0.5f, 40}, {0.5f, 40}, 0.0, 2.0f, 4.0, true, false},
        {"double talk, quiet talker", {0.5f, 40}, {0.5f, 40}, 0.0, 0.1f, 4.0, true, false},
        {"the echo path never changes", {0.5f, 40}, {0.5f, 40}, 0.0, 0.0f, 0.0, true, false},
        // A filter that never fitted has nothing to lose: that is the module's own start.
        {"a filter that never converged", {0.5f, 40}, {0.5f, 360}, 6.0, 0.0f, 0.0, false, false},
    };
    const std::size_t samples = static_cast<std::size_t>(SECONDS * protocol::SAMPLE_RATE_HZ);
    const std::vector<float> far = tools::makeSpeechLike(samples, 110.0, 2);
    const std::vector<float> talk = tools::makeSpeechLike(samples, 210.0, 3);
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 1e-4f);
    for (const Case& c : cases) {
        const auto farAt = [&](std::size_t n, std::size_t delay) { return n >= delay ? far[n - delay] : 0.0f; };
        EchoPathChangeDetector detector;
        std::optional<std::size_t> firstDetection;
        for (std::size_t i = 0; i < samples / FRAME; ++i) {
            protocol::Frame seen{}, linear{};
            for (std::size_t k = 0; k < FRAME; ++k) {
                const std::size_t n = i * FRAME + k;
                const bool changed = c.changeSeconds > 0.0 && n >= c.changeSeconds * protocol::SAMPLE_RATE_HZ;
                const Path& path = changed ? c.after : c.before;
                const float echo = path.gain * farAt(n, path.delaySamples);
                const float nearEnd = n >= c.talkFromSeconds * protocol::SAMPLE_RATE_HZ ? c.talkLevel * talk[n] : 0.0f;
                const float estimate = c.converged ? c.before.gain * farAt(n, c.before.delaySamples) : 0.0f;
                seen[k] = echo + nearEnd + noise(random);
                linear[k] = seen[k] - estimate;
            }
            if (detector.observe(seen, linear) && !firstDetection) firstDetection = i;
        }
        if (!c.expectDetection) {
            EXPECT_EQ(detector.detections(), 0) << c.name;
            continue;
        }
        // Once, and within half a second of audio after the change.
        EXPECT_EQ(detector.detections(), 1) << c.name;
        ASSERT_TRUE(firstDetection) << c.name;
        const auto changeFrame = static_cast<std::size_t>(c.changeSeconds * FRAMES_PER_SECOND);
        EXPECT_GE(*firstDetection, changeFrame) << c.name;
        EXPECT_LE(*firstDetection, changeFrame + FRAMES_PER_SECOND / 2) << c.name;
    }
}

double reductionDb(const tools::EchoScene& scene, const std::vector<float>& out, double from, double to) {
    const std::vector<tools::SampleRange> range = {{static_cast<std::size_t>(from * protocol::SAMPLE_RATE_HZ),
                                                    static_cast<std::size_t>(to * protocol::SAMPLE_RATE_HZ)}};
    return tools::levelDb(scene.microphone, range) - tools::levelDb(out, range);
}

TEST(EchoPathChange, DuplexCancelsAMovedEchoAgainAndLeavesDoubleTalkAlone) {
    if (!tuningSupported()) GTEST_SKIP() << "this build cannot configure the echo canceller";
    const FilterTuning duplex{FilterProfile::Duplex, 0};
    {
        // The echo 20 ms later from 8 s on: the linear filter no longer fits, and the suppressor
        // must take what it leaves for echo rather than for the near end talking.
        tools::EchoSceneOptions options;
        options.seconds = 24.0;
        options.echoDelayMs = 60.0;
        options.delayJumpAtSeconds = 16.0;
        options.echoDelayAfterJumpMs = 80.0;
        options.noiseLevelDbfs = -70.0;
        const tools::EchoScene scene = tools::generateEchoScene(options);
        std::optional<EchoCanceller> canceller = EchoCanceller::create(DEFAULT_DELAY_MS, duplex);
        ASSERT_TRUE(canceller);
        const std::vector<float> out = cleanInProcess(scene, *canceller);
        EXPECT_EQ(canceller->echoPathChanges(), 1);
        EXPECT_GE(reductionDb(scene, out, 16.5, 24.0), 20.0);
    }
    {
        tools::EchoSceneOptions options;
        options.seconds = 14.0;
        options.echoDelayMs = 60.0;
        options.nearTalkStartSeconds = 5.0;
        options.nearTalkEndSeconds = 12.0;
        options.noiseLevelDbfs = -70.0;
        const tools::EchoScene scene = tools::generateEchoScene(options);
        std::optional<EchoCanceller> canceller = EchoCanceller::create(DEFAULT_DELAY_MS, duplex);
        ASSERT_TRUE(canceller);
        cleanInProcess(scene, *canceller);
        EXPECT_EQ(canceller->echoPathChanges(), 0);
    }
}

}  // namespace
}  // namespace zentavo::aec
