#pragma once
// The far end brought onto the microphone's clock before the echo canceller sees it. The far end
// comes from the output device's clock and the microphone from its own; a few tens of ppm apart,
// the echo slides against its reference by a millisecond every minute or so, and a long linear
// filter never settles. The compensator measures the echo's lag (EchoLagEstimator), follows its
// trend (ClockDriftTracker) and delays the far end by an amount that moves with it
// (FractionalDelayLine), so that the canceller sees an echo path that holds still.
//
// Frames keep their count: every far-end frame in gives one far-end frame out. From the first
// frame the far end passes at its own timing (behind only the interpolator's 1 ms), so that the
// canceller adapts from the start. As soon as the echo's lag is measured (twice alike, within
// half a second of far-end talk) the far end is delayed by as much of it as can be spared,
// leaving the echo 9 ms behind; the delay then grows with a fast microphone's clock and shrinks
// with a slow one's, which would otherwise bring the echo ever sooner. When the echo path moves
// closer, the delay is taken back so that the far end never comes after its echo.
//
// Such a jump of the delay is a new echo path for a canceller that has adapted, and it takes
// seconds to find it again; so the far end at the timing before the jump is produced as well,
// for that canceller to go on with until one started on the new timing has converged.

#include <cstdint>
#include <optional>

#include "ClockDriftTracker.h"
#include "EchoLagEstimator.h"
#include "FractionalDelayLine.h"
#include "zentavo/protocol/Audio.h"

namespace zentavo::aec {

class ClockDriftCompensator {
public:
    // A far end whose echo cannot be measured (a headset, a muted loudspeaker) is waited for this
    // long at most; its delay then stays as it is (none).
    static constexpr std::int64_t MOST_FRAMES_UNPLACED = 300;

    // The far-end frame, in place, as the microphone's clock would have it; while a timing before
    // a jump is kept, `atPreviousTiming` (when given) receives the far end at that timing.
    void processFarEnd(protocol::Frame& frame, protocol::Frame* atPreviousTiming = nullptr);

    // The microphone's frame as it reaches the filter (before the echo canceller).
    void observeNearEnd(const protocol::Frame& frame);

    // The microphone's clock against the output's in ppm, once measured.
    std::optional<double> driftPpm() const;

    // How many near-end frames it has observed.
    std::int64_t nearFramesSeen() const { return nearFrames; }

    // What the far end is delayed by beyond the interpolator's own 1 ms, in samples.
    double delaySamples() const { return delay; }

    // How often the far end's delay has jumped. A jump keeps the timing before it (the oldest,
    // when jumps follow each other) until dropPreviousTiming().
    std::int64_t jumps() const { return jumpCount; }
    bool previousTimingKept() const { return previous.has_value(); }
    void dropPreviousTiming() { previous.reset(); }

private:
    // A timing before a jump: its own copy of the delay line, delayed as before.
    struct Timing {
        FractionalDelayLine line;
        double delay;
    };
    void jumpTo(double newDelay);

    EchoLagEstimator lags;
    ClockDriftTracker tracker;
    FractionalDelayLine line;
    std::int64_t nearFrames = 0;
    double delay = 0.0;
    double rate = 0.0;  // the delay's change per sample
    bool placed = false;  // the far end's delay is set (from the first two lags that agree)
    std::optional<double> firstLag;
    std::optional<double> closerLag;  // a lag that put the echo before the far end, to be confirmed
    int confirmingLagsLeft = 0;
    std::int64_t framesSinceLag = 0;
    std::optional<Timing> previous;
    std::int64_t jumpCount = 0;
};

}  // namespace zentavo::aec
