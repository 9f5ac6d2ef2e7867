/*
 * Runs a whole scene through a helper session, the EchoCanceller in this process or speexdsp, and
 * collects the cleaned microphone signal. All three drop the samples after the microphone's last
 * whole frame. They read the far end over the same span, so it must be at least that long.
 */
#include "EchoCancellers.h"

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "AecHostSession.h"
#include "DelayOption.h"
#include "EchoCanceller.h"

namespace zentavo::bench {

namespace {

constexpr std::size_t FRAME = protocol::FRAME_SAMPLES;

std::size_t wholeFrames(const tools::EchoScene& scene) { return scene.microphone.size() / FRAME; }

spx_int16_t toInt16(float sample) {
    // Clamping first keeps the product inside 16 bits: 1.5 becomes 32767 and -1.5 becomes -32767.
    // runSpeex divides by the same 32767 on the way back.
    return static_cast<spx_int16_t>(std::lround(std::clamp(sample, -1.0f, 1.0f) * 32767.0f));
}

}  // namespace

CancellerRun runHelper(const client::FilterOptions& options, const tools::EchoScene& scene) {
    const std::size_t length = wholeFrames(scene) * FRAME;
    const std::vector<float> far(scene.farEnd.begin(), scene.farEnd.begin() + static_cast<std::ptrdiff_t>(length));
    const std::vector<float> mic(scene.microphone.begin(), scene.microphone.begin() + static_cast<std::ptrdiff_t>(length));
    tools::HostSessionResult result = tools::runHostSession(options, far, mic);
    return {std::move(result.cleaned), result.error};
}

CancellerRun runInProcess(const tools::EchoScene& scene, const aec::FilterTuning& tuning) {
    CancellerRun run;
    run.cleaned.reserve(wholeFrames(scene) * FRAME);
    std::optional<aec::EchoCanceller> canceller = aec::EchoCanceller::create(aec::DEFAULT_DELAY_MS, tuning);
    if (!canceller) return {{}, "no audio processing module"};
    std::FILE* discard = std::fopen("/dev/null", "w");
    protocol::Frame frame{};
    for (std::size_t i = 0; i < wholeFrames(scene); ++i) {
        // One buffer serves both directions, so the far-end frame has to be processed before the
        // microphone frame overwrites it; the cleaned audio is then read back from the same
        // buffer.
        std::copy_n(scene.farEnd.begin() + static_cast<std::ptrdiff_t>(i * FRAME), FRAME, frame.begin());
        // A rejected frame does not end the run: the loop goes on and still appends what the
        // buffer holds, so the output keeps its full length and the error tells of the last
        // rejection.
        if (canceller->processFarEnd(frame) != 0) run.error = "far-end frame rejected";
        std::copy_n(scene.microphone.begin() + static_cast<std::ptrdiff_t>(i * FRAME), FRAME, frame.begin());
        if (canceller->processNearEnd(frame, discard) != 0) run.error = "near-end frame rejected";
        run.cleaned.insert(run.cleaned.end(), frame.begin(), frame.end());
    }
    std::fclose(discard);
    return run;
}

CancellerRun runSpeex(const tools::EchoScene& scene, const SpeexSettings& settings) {
    CancellerRun run;
    run.cleaned.reserve(wholeFrames(scene) * FRAME);
    // The tail in whole frames, as the canceller works on frames.
    const int tailSamples = static_cast<int>(std::ceil(settings.tailMs * client::SAMPLE_RATE_HZ / 1000.0 / FRAME) * FRAME);
    // At 16 kHz a tail of 205 ms is 20.5 frames of 160 samples, rounded up to 21 frames or 3360
    // samples; a tail of zero still gets one frame.
    SpeexEchoState* echo = speex_echo_state_init(static_cast<int>(FRAME), std::max(tailSamples, static_cast<int>(FRAME)));
    SpeexPreprocessState* preprocess = speex_preprocess_state_init(static_cast<int>(FRAME), client::SAMPLE_RATE_HZ);
    int rate = client::SAMPLE_RATE_HZ;
    speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    // The preprocessor takes its residual echo estimate from this echo state and keeps a pointer
    // to it, which is why it is destroyed before the echo state below.
    speex_preprocess_ctl(preprocess, SPEEX_PREPROCESS_SET_ECHO_STATE, echo);
    int denoise = settings.postFilter == SpeexPostFilter::None ? 0 : 1;
    speex_preprocess_ctl(preprocess, SPEEX_PREPROCESS_SET_DENOISE, &denoise);
    if (settings.postFilter == SpeexPostFilter::ResidualEcho) {
        int noiseFloorDb = 0;
        speex_preprocess_ctl(preprocess, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &noiseFloorDb);
    }
    spx_int16_t far[FRAME], mic[FRAME], out[FRAME];
    for (std::size_t i = 0; i < wholeFrames(scene); ++i) {
        for (std::size_t n = 0; n < FRAME; ++n) {
            far[n] = toInt16(scene.farEnd[i * FRAME + n]);
            mic[n] = toInt16(scene.microphone[i * FRAME + n]);
        }
        // The recorded signal comes before the played one in this call; both have the same type,
        // so the compiler would not notice a swap.
        speex_echo_cancellation(echo, mic, far, out);
        speex_preprocess_run(preprocess, out);
        for (const spx_int16_t sample : out) run.cleaned.push_back(static_cast<float>(sample) / 32767.0f);
    }
    speex_preprocess_state_destroy(preprocess);
    speex_echo_state_destroy(echo);
    return run;
}

}  // namespace zentavo::bench
