#include "InputSampleRateDetector.h"

#include <cmath>
#include <limits>

namespace zentavo::mic {

std::optional<double> InputSampleRateDetector::observe(std::int64_t frames, std::uint64_t atNanoseconds) {
    if (frames <= 0) return std::nullopt;
    // A reading before the window's start cannot come from a monotonic clock; begin anew there.
    if (!windowStartNanoseconds || atNanoseconds < *windowStartNanoseconds) {
        windowStartNanoseconds = atNanoseconds;
        windowFrames = 0;
        return std::nullopt;
    }
    // Saturates rather than overflows; no real window comes near it.
    windowFrames = frames > std::numeric_limits<std::int64_t>::max() - windowFrames
                       ? std::numeric_limits<std::int64_t>::max()
                       : windowFrames + frames;
    const std::uint64_t elapsed = atNanoseconds - *windowStartNanoseconds;
    if (elapsed < SAMPLE_RATE_WINDOW_NANOSECONDS) return std::nullopt;

    const double measuredRate = static_cast<double>(windowFrames) * 1e9 / static_cast<double>(elapsed);
    windowStartNanoseconds = atNanoseconds;
    windowFrames = 0;
    return resolveChangedRate(measuredRate);
}

std::optional<double> InputSampleRateDetector::resolveChangedRate(double measuredRate) {
    double nearest = SUPPORTED_SAMPLE_RATES.front();
    for (const double rate : SUPPORTED_SAMPLE_RATES) {
        if (std::fabs(rate - measuredRate) < std::fabs(nearest - measuredRate)) nearest = rate;
    }
    const double observationError = std::fabs(nearest - measuredRate) / nearest;
    // Written so that a measurement that is not a number is rejected too.
    if (!(observationError <= SAMPLE_RATE_OBSERVATION_TOLERANCE)) return std::nullopt;

    // Relative to the size of the current rate, so that a nonsensical negative rate is corrected
    // like a zero one instead of agreeing with every measurement.
    const double change = std::fabs(nearest - currentRate) / std::fabs(currentRate);
    if (change <= SAMPLE_RATE_CHANGE_TOLERANCE || std::isnan(change)) {
        resetCandidate();
        return std::nullopt;
    }
    recordCandidate(nearest);
    if (candidateObservations < REQUIRED_RATE_OBSERVATIONS) return std::nullopt;
    currentRate = nearest;
    resetCandidate();
    return nearest;
}

void InputSampleRateDetector::recordCandidate(double rate) {
    if (candidateRate && *candidateRate == rate) {
        ++candidateObservations;
    } else {
        candidateRate = rate;
        candidateObservations = 1;
    }
}

void InputSampleRateDetector::resetCandidate() {
    candidateRate.reset();
    candidateObservations = 0;
}

}  // namespace zentavo::mic
