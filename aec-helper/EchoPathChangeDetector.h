#pragma once
// Tells a change of the echo path (the loudspeaker or microphone moved, the devices' latency
// changed) from double talk, by watching the module's linear filter from outside.
//
// The module exports the output of its linear filter, e = y - s: the microphone as its filter sees
// it (y) less the filter's echo estimate (s). A filter that fits its echo path leaves an error that
// is orthogonal to its estimate, whether or not the near end talks: near-end talk adds to e what
// s knows nothing of, and <s, e> stays about 0. When the path changes under a filter that had
// converged, its estimate no longer matches the echo that arrives, and the error holds the
// estimate itself with the opposite sign: <s, e> falls towards -|s|^2 while |e| grows to the
// microphone's level. So a change is declared when, over the last WINDOW_FRAMES with the far
// end's echo present, within half a second of the linear filter having converged:
//   - the linear filter removes almost nothing (|y|^2 < MAX_LINEAR_GAIN |e|^2),
//   - its estimate is no small part of the microphone (|s|^2 > LEAST_ESTIMATE_SHARE |y|^2): with
//     a loud talker over a quiet echo <s, e> is too noisy to read, and double talk looks like that,
//   - and the error is anti-correlated with the estimate (<s, e> < ANTI_CORRELATION |s|^2).
// Windows quieter than a tenth of the usual echo (the decaying tail of a word, where the filter's
// few late taps are relatively coarse) do not count, nor windows in which fewer than a third of
// the frames carry the echo (a talker's first syllables as the far end pauses would decide those).
//
// s is rebuilt here as y - e: y is the microphone frame through the module's own high-pass filter
// (the same biquad) and delayed as the module's canceller has it (its capture alignment and one
// 64-sample block of framing), so that it matches the exported output sample for sample.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "zentavo/protocol/Audio.h"

namespace zentavo::aec {

// The microphone as the module's echo canceller sees it: after the module's high-pass filter
// and delayed by the canceller's capture alignment and framing.
class ModuleCaptureReplica {
public:
    // `alignmentSamples`: the canceller's own capture delay (its configuration's
    // fixed_capture_delay_samples).
    explicit ModuleCaptureReplica(std::size_t alignmentSamples);

    // The next frame as the canceller sees it, one for each microphone frame given.
    void process(const protocol::Frame& microphone, protocol::Frame& asSeen);

private:
    std::vector<float> delayLine;  // a ring of the filtered microphone
    std::size_t position = 0;
    double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;  // the biquad's state
};

class EchoPathChangeDetector {
public:
    static constexpr int WINDOW_FRAMES = 20;

    // The microphone frame as the canceller sees it and the linear filter's output for it; true
    // when this frame completes the signature of an echo path change. After a detection none
    // follows for a while (the filter needs that long to fit the new path in any case).
    bool observe(const protocol::Frame& seen, const protocol::Frame& linearOutput);

    std::int64_t detections() const { return detectionCount; }

private:
    struct FrameSums {
        double y2 = 0.0, e2 = 0.0, s2 = 0.0, se = 0.0;
        int heard = 0;  // frames whose estimate holds at least HEARD_SHARE of the usual echo
    };
    std::array<FrameSums, WINDOW_FRAMES> window{};
    std::int64_t framesSinceConverged = INT64_MAX / 2;  // never yet
    std::size_t next = 0;
    std::int64_t framesSeen = 0;
    double echoLevel = 0.0;                        // usual energy of the estimate with the far end heard
    double longMicrophone = 0.0, longError = 0.0;  // the linear filter's gain over the last seconds
    int quietFramesLeft = 0;
    std::int64_t detectionCount = 0;
};

}  // namespace zentavo::aec
