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
    // and after a change of the path it takes 2 to 3 s to fit it again (under 1 s for the short one);
    // the filter's watch on the path (EchoPathChangeDetector, in EchoCanceller) keeps the
    // suppressor from letting the unfitted echo through meanwhile.
    config.filter.refined.length_blocks = 50;
    config.filter.coarse.length_blocks = 50;

    // Dominant near end: switch the suppressor to its near-end masks after 3 blocks (12 ms)
    // instead of 12 in which the microphone holds at least 4 times as much near end as estimated
    // echo (the module's ratio), and stay there 100 blocks (0.4 s) instead of 50, so that the
    // pauses between words do not bring the suppression back. Costs residual echo under near-end
    // speech. An easier entry (twice as much near end) keeps a loud echo's talker 0.4 dB better
    // but is also taken by a reverberant room's residual echo while the far end talks alone:
    // 3 dB less echo reduction in the living room, 1.3 dB less with a clipping loudspeaker.
    auto& nearend = config.suppressor.dominant_nearend_detection;
    nearend.trigger_threshold = 3;
    nearend.hold_duration = 100;
    // ...and only for near-end sound 100 times (20 dB) above the noise floor (the module's 30 is
    // 15 dB): a talker at the microphone is, other voices across the room are not, and these
    // would otherwise open the transparent masks while the far end talks alone (babble at
    // -45 dBFS: 1 dB more echo reduction than at 5 dB, 2.5 dB more than before with the rest of
    // the changes). Costs a very quiet talker, whom the normal masks then keep less well.
    nearend.snr_threshold = 100.f;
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
    // While the near end dominates, the suppressor's gain may rise 16 times per block (instead of
    // twice), so that the talker's onsets are not held down while the gain climbs back from the
    // far end's suppression: the talker's level in double talk about -1.1 dB instead of -2.2,
    // under an echo 6 dB louder -1.8 instead of -5.4, in the reverberant call -1.2 instead of
    // -1.6 (each with the rest of this profile). Costs the echo that a near end detected wrongly
    // lets through at once: 2 to 4 dB of echo reduction where the far end talks alone (office,
    // living room), 6 dB with a clipping loudspeaker, 0.5 dB in the reverberant call.
    config.suppressor.nearend_tuning.max_inc_factor = 16.f;
    // With the far end alone the gain rises at most 1.2 times per block (instead of twice), so the
    // suppression lets go slowly between the far end's words, where other voices (babble) would
    // pass: about 1 dB more echo reduction there. Costs nothing measured on the talker, whom the
    // near-end masks keep, and 0.1 dB under a loud echo.
    config.suppressor.normal_tuning.max_inc_factor = 1.2f;

    // The residual echo's reverberation modelled as decaying by 0.9 per block (4 ms) instead of
    // 0.83: 60 dB in about 0.5 s instead of 0.3, as in living rooms and this profile's 200 ms of
    // linear filter. The suppressor then counts the tail beyond the filter as echo, also when
    // deciding whether the near end dominates: 0.7 dB more echo reduction in the living room with
    // the far end alone, 0.4 dB with babble. Costs 0.2 dB of the talker under a loud echo.
    config.ep_strength.default_len = .9f;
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
    // The duplex profile watches the linear filter's output for a change of the echo path
    // (EchoPathChangeDetector); exporting it leaves the module's output as it is.
    config.filter.export_linear_aec_output = tuning.profile == FilterProfile::Duplex;
    return config;
}

}  // namespace zentavo::aec
