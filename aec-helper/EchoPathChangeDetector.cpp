#include "EchoPathChangeDetector.h"

namespace zentavo::aec {

namespace {

// The module's high-pass filter at 16 kHz (one biquad; its coefficients as the library has them).
constexpr double HPF_B0 = 0.97261, HPF_B1 = -1.94523, HPF_B2 = 0.97261;
constexpr double HPF_A1 = -1.94448, HPF_A2 = 0.94598;
// The canceller works on 64-sample blocks and hands its frames back one block later.
constexpr std::size_t FRAMING_SAMPLES = 64;

// Converged: the linear filter removed 10 dB or more over the last seconds of the far end.
constexpr double CONVERGED_GAIN = 10.0;
// In a change the linear filter removes under 3 dB (it is at about 0 dB or below: its estimate
// adds to the echo instead of taking it out)...
constexpr double MAX_LINEAR_GAIN = 2.0;
// ...its estimate is at least 40 % (-4 dB) of the microphone's energy (a change leaves it at about
// 0 dB, -3 dB at the least on the bench; a talker starting over a quieter far end, -5 dB)...
constexpr double LEAST_ESTIMATE_SHARE = 0.4;
// ...and the error holds at least a quarter of the estimate with the opposite sign. On the
// bench's scenes a change reaches -0.35 to -0.95 within 0.2 s; double talk, babble, clipping
// and reverberant tails stay above -0.2 on windows that pass the other tests.
constexpr double ANTI_CORRELATION = -0.25;
// Frames whose estimate has less than a tenth of the usual echo's energy say little...
constexpr double HEARD_SHARE = 0.1;
// ...and a window needs this many of the others (of WINDOW_FRAMES).
constexpr int LEAST_FRAMES_HEARD = 7;
// The linear filter counts as converged for this long (0.5 s) after its gain was last above
// CONVERGED_GAIN: a change pulls the gain down within a few frames, before the window shows it.
constexpr std::int64_t CONVERGED_MEMORY_FRAMES = 50;
// How fast the usual echo level and the linear filter's long-term gain follow (per frame heard):
// over about a second and half a second of the far end.
constexpr double LEVEL_WEIGHT = 0.01;
constexpr double GAIN_WEIGHT = 0.02;
// After a detection, 2 s in which none follows: the module's filter fits the new path meanwhile.
constexpr int QUIET_FRAMES_AFTER_DETECTION = 200;

}  // namespace

ModuleCaptureReplica::ModuleCaptureReplica(std::size_t alignmentSamples)
    : delayLine(alignmentSamples + FRAMING_SAMPLES, 0.0f) {}

void ModuleCaptureReplica::process(const protocol::Frame& microphone, protocol::Frame& asSeen) {
    for (std::size_t n = 0; n < microphone.size(); ++n) {
        const double x = microphone[n];
        const double y = HPF_B0 * x + HPF_B1 * x1 + HPF_B2 * x2 - HPF_A1 * y1 - HPF_A2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        asSeen[n] = delayLine[position];
        delayLine[position] = static_cast<float>(y);
        position = (position + 1) % delayLine.size();
    }
}

bool EchoPathChangeDetector::observe(const protocol::Frame& seen, const protocol::Frame& linearOutput) {
    FrameSums frame;
    for (std::size_t n = 0; n < seen.size(); ++n) {
        const double y = seen[n], e = linearOutput[n], s = y - e;
        frame.y2 += y * y;
        frame.e2 += e * e;
        frame.s2 += s * s;
        frame.se += s * e;
    }
    frame.heard = frame.s2 > HEARD_SHARE * echoLevel ? 1 : 0;
    // Judged by the state before this frame, which its own error would soon pull down.
    const bool convergedLately = framesSinceConverged <= CONVERGED_MEMORY_FRAMES;
    framesSinceConverged = longError > 0.0 && longMicrophone > CONVERGED_GAIN * longError ? 0 : framesSinceConverged + 1;
    window[next] = frame;
    next = (next + 1) % WINDOW_FRAMES;
    ++framesSeen;

    FrameSums sum;
    for (const FrameSums& f : window) {
        sum.y2 += f.y2;
        sum.e2 += f.e2;
        sum.s2 += f.s2;
        sum.se += f.se;
        sum.heard += f.heard;
    }
    // Most of the window's frames must carry the echo, or one or two frames decide it, and over a
    // single frame near-end talk that starts as the far end pauses can seem to oppose the estimate.
    const bool heard = sum.s2 > 0.0 && sum.s2 > HEARD_SHARE * echoLevel * WINDOW_FRAMES &&
                       sum.heard >= LEAST_FRAMES_HEARD;
    bool detected = false;
    if (quietFramesLeft > 0) {
        --quietFramesLeft;
    } else if (framesSeen >= WINDOW_FRAMES && convergedLately && heard && sum.y2 < MAX_LINEAR_GAIN * sum.e2 &&
               sum.s2 > LEAST_ESTIMATE_SHARE * sum.y2 && sum.se < ANTI_CORRELATION * sum.s2) {
        detected = true;
        ++detectionCount;
        quietFramesLeft = QUIET_FRAMES_AFTER_DETECTION;
    }
    if (frame.s2 > HEARD_SHARE * echoLevel) {
        echoLevel += LEVEL_WEIGHT * (frame.s2 - echoLevel);
        longMicrophone += GAIN_WEIGHT * (frame.y2 - longMicrophone);
        longError += GAIN_WEIGHT * (frame.e2 - longError);
    }
    return detected;
}

}  // namespace zentavo::aec
