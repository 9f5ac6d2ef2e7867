#include "EchoCanceller3Tuning.h"

#include <algorithm>

#include "zentavo/protocol/Audio.h"

namespace zentavo::aec {

namespace {

constexpr int SAMPLES_PER_MS = protocol::SAMPLE_RATE_HZ / 1000;
// The duplex profile's own capture alignment: echo that arrives 1 to 4 ms after its far-end
// frame, within the same 10 ms, is found without the host setting anything.
constexpr int DUPLEX_CAPTURE_DELAY_MS = 5;

// "duplex": the tuning for calls. The near-end talker is kept when both ends talk, at the price of
// some echo reduction while the far end talks alone; with the filter's clock-drift compensator
// (ClockDriftCompensator, on in this profile) the long filters hold when the devices' clocks
// drift apart. Every value trades as its comment says; the measurements behind them
// (bench/echo_quality.cpp and bench/call_quality.cpp) are in bench/RESULTS.md.
void applyDuplexProfile(webrtc::EchoCanceller3Config& config) {
    // A longer linear filter (50 blocks of 64 samples, 200 ms, instead of 13) models more of the
    // room's tail, so less echo is left for the suppressor, which is told below to hold back
    // during double talk; in a reverberant living room it is what keeps 25 dB of echo reduction.
    // Costs CPU (the filter is about four times as long) and nothing in convergence. A long
    // filter follows a drifting echo path badly (10 dB left at 100 ppm without the compensator),
    // and after a jump of the path it reconverges in 2 to 3 s instead of under 1 s.
    config.filter.refined.length_blocks = 50;
    config.filter.coarse.length_blocks = 50;

    // Dominant near end: switch the suppressor to its near-end masks as soon as the microphone
    // holds about twice as much near end as echo (echo-to-nearend ratio below 0.5 instead of
    // 0.25) at a near-end signal-to-noise ratio above 5 dB (instead of 30 dB), after 3 blocks
    // (12 ms) instead of 12, and stay there 100 blocks (0.4 s) instead of 50, so that the pauses
    // between words do not bring the suppression back. Costs residual echo under near-end speech.
    auto& nearend = config.suppressor.dominant_nearend_detection;
    nearend.enr_threshold = .5f;
    nearend.snr_threshold = 5.f;
    nearend.trigger_threshold = 3;
    nearend.hold_duration = 100;
    // ...and leave that state as soon as the echo is 4 times the near end (instead of 10): with
    // the far end alone the suppressor is back at full strength sooner. A higher value keeps the
    // talker a little better (0.1 to 0.3 dB) and loses 2 to 4 dB of echo reduction in the living room.
    nearend.enr_exit_threshold = 4.f;

    // Near-end masks that are transparent: while the near end dominates, the suppressor lets
    // everything through until the estimated echo is 99 times the near end (instead of about
    // equal in the low bands and a tenth in the high ones). What the linear filter leaves of the
    // echo is then heard during double talk instead of the talker being cut.
    config.suppressor.nearend_tuning.mask_lf = {99.f, 100.f, .3f};
    config.suppressor.nearend_tuning.mask_hf = {99.f, 100.f, .3f};
}

}  // namespace

webrtc::EchoCanceller3Config echoCanceller3Config(const FilterTuning& tuning) {
    webrtc::EchoCanceller3Config config;
    if (tuning.profile == FilterProfile::Duplex) applyDuplexProfile(config);
    // The module's own capture delay line: the near-end signal reaches the canceller this much
    // later, so that echo which arrives before its far-end frame is still ahead of the estimator.
    // Adds this much latency to the cleaned output.
    // In the duplex profile at least DUPLEX_CAPTURE_DELAY_MS.
    const int captureDelayMs =
        tuning.profile == FilterProfile::Duplex ? std::max(tuning.captureDelayMs, DUPLEX_CAPTURE_DELAY_MS) : tuning.captureDelayMs;
    config.delay.fixed_capture_delay_samples = static_cast<size_t>(captureDelayMs * SAMPLES_PER_MS);
    return config;
}

}  // namespace zentavo::aec
