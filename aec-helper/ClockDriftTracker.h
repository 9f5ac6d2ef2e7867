#pragma once
// The rate at which the echo's lag behind the far end grows: the two devices' clocks drifting
// apart. A straight line through the lags measured over the last minute; a jump of the lag (the
// loudspeaker or microphone moved, the host's buffers changed) starts a new line and keeps the
// rate found before it, since moving a device does not change its clock.

#include <deque>
#include <optional>

namespace zentavo::aec {

class ClockDriftTracker {
public:
    // One measured lag (samples) at `seconds` into the stream; times only grow.
    void add(double seconds, double lagSamples);

    // The lag's growth in samples per sample (+1e-6: the microphone's clock 1 ppm fast), once the
    // lags of enough seconds agree on it; absent before.
    std::optional<double> rate() const { return fittedRate; }

    // The lag the line gives at `seconds` (before there is a line, the latest lag accepted);
    // absent before any.
    std::optional<double> lagAt(double seconds) const;

private:
    struct Point {
        double seconds, lag;
    };
    void fit();

    std::deque<Point> points, outliers;
    std::optional<double> fittedRate;
    double intercept = 0.0, slope = 0.0;  // of the current line, lag in samples against seconds
    bool lineKnown = false;
};

}  // namespace zentavo::aec
