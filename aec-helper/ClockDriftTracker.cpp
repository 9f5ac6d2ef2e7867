#include "ClockDriftTracker.h"

#include <algorithm>
#include <cmath>

#include "zentavo/protocol/Audio.h"

namespace zentavo::aec {

namespace {

constexpr double HISTORY_SECONDS = 90.0;
constexpr double MIN_SPAN_SECONDS = 5.0;  // a line needs lags over at least this long
constexpr std::size_t MIN_POINTS = 6;
constexpr double OFF_LINE_SAMPLES = 6.0;   // further from the line: not the same echo path
constexpr std::size_t JUMP_POINTS = 3;     // lags off the line in a row that agree: a new path
// Clocks of audio devices are within a few hundred ppm of each other; a steeper line is a
// misreading (a path change inside the history), not drift.
constexpr double MAX_RATE = 500e-6;

}  // namespace

std::optional<double> ClockDriftTracker::lagAt(double seconds) const {
    if (lineKnown) return intercept + slope * seconds;
    if (points.empty()) return std::nullopt;
    return points.back().lag;
}

void ClockDriftTracker::add(double seconds, double lagSamples) {
    // Off the line, or before there is one, further from the latest lag than any clock could
    // have taken it since.
    const std::optional<double> expected = lagAt(seconds);
    const double allowed = OFF_LINE_SAMPLES + (lineKnown || points.empty() ? 0.0
                                               : MAX_RATE * protocol::SAMPLE_RATE_HZ * (seconds - points.back().seconds));
    if (expected && std::abs(lagSamples - *expected) > allowed) {
        outliers.push_back({seconds, lagSamples});
        if (outliers.size() < JUMP_POINTS) return;
        const auto [low, high] = std::minmax_element(outliers.begin(), outliers.end(),
                                                     [](const Point& a, const Point& b) { return a.lag < b.lag; });
        if (high->lag - low->lag > OFF_LINE_SAMPLES) {
            outliers.pop_front();
            return;
        }
        // The echo path moved: a new line from here, the rate kept until it has its own.
        points = std::move(outliers);
        outliers.clear();
        lineKnown = false;
        fit();
        return;
    }
    outliers.clear();
    points.push_back({seconds, lagSamples});
    while (!points.empty() && points.front().seconds < seconds - HISTORY_SECONDS) points.pop_front();
    fit();
}

void ClockDriftTracker::fit() {
    if (points.size() < MIN_POINTS || points.back().seconds - points.front().seconds < MIN_SPAN_SECONDS) return;
    double meanT = 0.0, meanL = 0.0;
    for (const Point& p : points) {
        meanT += p.seconds;
        meanL += p.lag;
    }
    meanT /= static_cast<double>(points.size());
    meanL /= static_cast<double>(points.size());
    double covariance = 0.0, variance = 0.0;
    for (const Point& p : points) {
        covariance += (p.seconds - meanT) * (p.lag - meanL);
        variance += (p.seconds - meanT) * (p.seconds - meanT);
    }
    if (variance <= 0.0) return;
    const double fittedSlope = covariance / variance;
    const double perSample = fittedSlope / protocol::SAMPLE_RATE_HZ;
    if (std::abs(perSample) > MAX_RATE) return;
    slope = fittedSlope;
    intercept = meanL - slope * meanT;
    lineKnown = true;
    fittedRate = perSample;
}

}  // namespace zentavo::aec
