#include "ClockDriftCompensator.h"

#include <algorithm>
#include <cmath>

namespace zentavo::aec {

namespace {

constexpr std::int64_t FRAMES_BETWEEN_LAGS = 100;  // a lag measured every second
constexpr std::int64_t FRAMES_BETWEEN_FIRST_LAGS = 5;  // until the first, every 50 ms
// After a lag that says the echo now comes before the far end as the canceller has it, lags are
// measured from windows that do not overlap (every 260 ms), for up to this many, until one agrees:
// talk that misleads one window rarely misleads the next alike.
constexpr std::int64_t FRAMES_BETWEEN_CONFIRMING_LAGS = 26;
constexpr int MOST_CONFIRMING_LAGS = 8;
// The echo keeps at least this much lag behind the far end as the canceller sees it, so that a
// slow microphone never brings it ahead (8 ms, beside the interpolator's 1 ms).
constexpr double LAG_KEPT_SAMPLES = 128.0;
// A slow microphone's headroom is renewed only when it brings back at least this much (25 ms),
// since every renewal is a jump of the echo path for the canceller.
constexpr double SMALLEST_RENEWAL_SAMPLES = 400.0;
constexpr double AGREEING_LAGS_SAMPLES = 6.0;
// Less to take back than this (4 ms) waits for the tracker's line.
constexpr double SMALLEST_TAKEBACK_SAMPLES = 64.0;
// Slower drift than this (1.2 ms an hour) is left to the canceller rather than met with a jump.
constexpr double SLOWEST_RENEWED_RATE = 2e-6;

}  // namespace

std::optional<double> ClockDriftCompensator::driftPpm() const {
    const std::optional<double> r = tracker.rate();
    if (!r) return std::nullopt;
    return *r * 1e6;
}

void ClockDriftCompensator::processFarEnd(protocol::Frame& frame, protocol::Frame* atPreviousTiming) {
    lags.addFarEnd(frame);
    for (std::size_t n = 0; n < frame.size(); ++n) {
        if (previous) {
            // Both timings follow the clocks alike.
            previous->delay = std::clamp(previous->delay + rate, 0.0, FractionalDelayLine::MAX_DELAY_SAMPLES);
            const float delayed = previous->line.process(frame[n], previous->delay);
            if (atPreviousTiming) (*atPreviousTiming)[n] = delayed;
        }
        delay = std::clamp(delay + rate, 0.0, FractionalDelayLine::MAX_DELAY_SAMPLES);
        frame[n] = line.process(frame[n], delay);
    }
}

void ClockDriftCompensator::jumpTo(double newDelay) {
    // A step this small is no new echo path for the canceller: its filters follow it.
    if (std::abs(newDelay - delay) > AGREEING_LAGS_SAMPLES) {
        // The line's history is copied, so that the timing before goes on without a gap; while
        // one is kept, it stays the one kept (its canceller is the one that has converged).
        if (!previous) previous = Timing{line, delay};
        ++jumpCount;
    }
    delay = newDelay;
}

void ClockDriftCompensator::observeNearEnd(const protocol::Frame& frame) {
    lags.addNearEnd(frame);
    ++nearFrames;
    ++framesSinceLag;
    if (closerLag ? framesSinceLag < FRAMES_BETWEEN_CONFIRMING_LAGS
                  : nearFrames % (placed ? FRAMES_BETWEEN_LAGS : FRAMES_BETWEEN_FIRST_LAGS) != 0) {
        return;
    }
    framesSinceLag = 0;
    const double seconds = static_cast<double>(nearFrames * protocol::FRAME_SAMPLES) / protocol::SAMPLE_RATE_HZ;
    const std::optional<double> lag = lags.estimate();
    if (lag) tracker.add(seconds, *lag);
    if (!placed) {
        // Two lags in a row that agree, so that one misreading cannot place the far end after
        // its echo; then delay the far end by what the echo's lag can spare, so that a slow
        // microphone, whose echo comes ever sooner, has headroom for the whole call.
        const bool agreed = lag && firstLag && std::abs(*lag - *firstLag) <= AGREEING_LAGS_SAMPLES;
        if (lag) firstLag = lag;
        if (!agreed && nearFrames < MOST_FRAMES_UNPLACED) return;
        const double spare = agreed ? std::min(*lag - LAG_KEPT_SAMPLES, FractionalDelayLine::MAX_DELAY_SAMPLES / 2) : 0.0;
        if (spare >= SMALLEST_RENEWAL_SAMPLES) jumpTo(spare);
        placed = true;
    }
    if (lag && *lag - delay < LAG_KEPT_SAMPLES / 2 && delay - std::max(0.0, *lag - LAG_KEPT_SAMPLES) > SMALLEST_TAKEBACK_SAMPLES) {
        // The echo now comes before the far end as the canceller has it (the echo path moved
        // closer: a shorter latency), so nothing of it is cancelled: once a lag of the next
        // window agrees, take back what the far end is delayed by beyond what the lag can spare,
        // without waiting seconds for the tracker.
        if (closerLag && std::abs(*lag - *closerLag) <= AGREEING_LAGS_SAMPLES) {
            jumpTo(std::max(0.0, *lag - LAG_KEPT_SAMPLES));
            closerLag.reset();
        } else {
            if (!closerLag) confirmingLagsLeft = MOST_CONFIRMING_LAGS;
            closerLag = lag;
        }
    } else if (lag) {
        closerLag.reset();  // the echo where it was: that one was a misreading
    }
    if (closerLag && --confirmingLagsLeft <= 0) closerLag.reset();
    const std::optional<double> line = tracker.lagAt(seconds);
    if (lag && line && std::abs(*line - *lag) <= AGREEING_LAGS_SAMPLES && *lag - delay < LAG_KEPT_SAMPLES / 2) {
        // The echo path moved closer (a shorter latency; the tracker has taken it) and the far
        // end would soon come after its echo: take back what it is delayed by beyond what the lag
        // can spare.
        jumpTo(std::max(0.0, *lag - LAG_KEPT_SAMPLES));
    }
    const std::optional<double> measured = tracker.rate();
    if (!measured) return;
    rate = *measured;
    if (rate < -SLOWEST_RENEWED_RATE && delay <= 0.0) {
        // The microphone is slow and the far end's delay is used up: delay it again by what the
        // echo's lag can spare.
        const double spare = std::min(tracker.lagAt(seconds).value_or(0.0) - LAG_KEPT_SAMPLES,
                                      FractionalDelayLine::MAX_DELAY_SAMPLES);
        if (spare >= SMALLEST_RENEWAL_SAMPLES) jumpTo(spare);
    } else if (rate > 0.0 && delay >= FractionalDelayLine::MAX_DELAY_SAMPLES) {
        // The microphone is fast and the far end's delay has reached its longest (after more than
        // an hour at 100 ppm): start again from none.
        jumpTo(0.0);
    }
}

}  // namespace zentavo::aec
