#pragma once
// Figures of echo removal and near-end preservation over generated scenes.

#include <optional>
#include <vector>

#include "EchoScene.h"

namespace zentavo::bench {

// Echo return loss enhancement: how much quieter the cleaned signal is than the microphone over
// `ranges` (stretches where only the far end talks), in dB.
double echoReturnLossEnhancement(const std::vector<float>& microphone, const std::vector<float>& cleaned,
                                 const std::vector<tools::SampleRange>& ranges);

// Segmental SNR of `signal` against the clean near-end talk over `range`: the mean over 20 ms
// segments in which the near end talks of 10 log10(clean energy / error energy), each segment
// clamped to [-10, 35] dB.
double segmentalSnr(const std::vector<float>& clean, const std::vector<float>& signal, tools::SampleRange range,
                    std::size_t lag = 0);

// The delay (0 to `maxLag` samples) at which `signal` matches `reference` best over `range`.
std::size_t bestLag(const std::vector<float>& reference, const std::vector<float>& signal, tools::SampleRange range,
                    std::size_t maxLag);

// How much louder (positive) or quieter (negative) the near-end talk is in `signal` than in the
// clean talk over `ranges`, in dB: the least-squares gain of the clean talk in the signal at `lag`,
// so that echo left over and noise, which do not resemble the talk, do not count.
double nearEndLevelChangeDb(const std::vector<float>& clean, const std::vector<float>& signal,
                            const std::vector<tools::SampleRange>& ranges, std::size_t lag);

// Seconds from `fromSeconds` until the echo return loss enhancement, over 0.25 s windows inside
// `ranges` in which the far end talks, first reaches `thresholdDb` in two windows in a row (the
// end of the first of them); absent when it never does.
std::optional<double> convergenceSeconds(const std::vector<float>& farEnd, const std::vector<float>& microphone,
                                         const std::vector<float>& cleaned,
                                         const std::vector<tools::SampleRange>& ranges, double fromSeconds,
                                         double thresholdDb);

struct TimedFigure {
    double seconds;
    double value;
};

// ERLE over consecutive windows of `windowSeconds`, for the windows that lie wholly inside
// `ranges`.
std::vector<TimedFigure> erleOverTime(const std::vector<float>& microphone, const std::vector<float>& cleaned,
                                      const std::vector<tools::SampleRange>& ranges, double windowSeconds);

}  // namespace zentavo::bench
