#pragma once
// The far end brought onto the microphone's clock before the echo canceller sees it. The far end
// comes from the output device's clock and the microphone from its own; a few tens of ppm apart,
// the echo slides against its reference by a millisecond every minute or so, and a long linear
// filter never settles. The compensator measures the echo's lag (EchoLagEstimator), follows its
// trend (ClockDriftTracker) and delays the far end by an amount that moves with it
// (FractionalDelayLine), so that the canceller sees an echo path that holds still.
//
// Frames keep their count: every far-end frame in gives one far-end frame out. As soon as the
// echo's lag is measured (twice alike, within half a second of far-end talk) the far end is
// delayed by as much of it as can be spared, leaving the echo 9 ms behind; the delay then grows
// with a fast microphone's clock and shrinks with a slow one's, which would otherwise bring the
// echo ever sooner. Until then the canceller sees a silent far end (at most 3 s), since moving its far end
// later would reset its filters. When the echo path moves closer, the delay is taken back so
// that the far end never comes after its echo.

#include <cstdint>
#include <optional>

#include "ClockDriftTracker.h"
#include "EchoLagEstimator.h"
#include "FractionalDelayLine.h"
#include "zentavo/protocol/Audio.h"

namespace zentavo::aec {

class ClockDriftCompensator {
public:
    // The far-end frame, in place, as the microphone's clock would have it.
    void processFarEnd(protocol::Frame& frame);

    // The microphone's frame as it reaches the filter (before the echo canceller).
    void observeNearEnd(const protocol::Frame& frame);

    // The microphone's clock against the output's in ppm, once measured.
    std::optional<double> driftPpm() const;

    // What the far end is delayed by beyond the interpolator's own 1 ms, in samples.
    double delaySamples() const { return delay; }

private:
    EchoLagEstimator lags;
    ClockDriftTracker tracker;
    FractionalDelayLine line;
    std::int64_t nearFrames = 0;
    double delay = 0.0;
    double rate = 0.0;  // the delay's change per sample
    bool placed = false;  // the far end's delay is set (from the first two lags that agree)
    std::optional<double> firstLag;
};

}  // namespace zentavo::aec
