#pragma once
// Measures the rate at which captured frames really arrive, snaps it to a standard rate, and
// reports a new rate once two measuring windows agree on it.

#include <array>
#include <cstdint>
#include <optional>

namespace zentavo::mic {

inline constexpr std::uint64_t SAMPLE_RATE_WINDOW_NANOSECONDS = 100000000;  // 100 ms
inline constexpr double SAMPLE_RATE_OBSERVATION_TOLERANCE = 0.12;
inline constexpr double SAMPLE_RATE_CHANGE_TOLERANCE = 0.03;
inline constexpr std::int64_t REQUIRED_RATE_OBSERVATIONS = 2;
// The order matters: on a tie the earlier, lower rate wins.
inline constexpr std::array<double, 9> SUPPORTED_SAMPLE_RATES = {8000,  12000, 16000, 24000, 32000,
                                                                 44100, 48000, 88200, 96000};

class InputSampleRateDetector {
public:
    explicit InputSampleRateDetector(double initialRate) : currentRate(initialRate) {}

    // Counts `frames` that arrived at `atNanoseconds` (a monotonic clock). Returns the new rate
    // when this call confirms a change, which is then also the current rate.
    std::optional<double> observe(std::int64_t frames, std::uint64_t atNanoseconds);

    double getCurrentRate() const { return currentRate; }
    // Forgets the window under way: the frames counted so far and the time they came in say
    // nothing of the rate once a gap has been given as silence.
    void restartWindow() {
        windowStartNanoseconds.reset();
        windowFrames = 0;
    }

private:
    std::optional<double> resolveChangedRate(double measuredRate);
    void recordCandidate(double rate);
    void resetCandidate();

    double currentRate;
    std::optional<std::uint64_t> windowStartNanoseconds;
    std::int64_t windowFrames = 0;
    std::optional<double> candidateRate;
    std::int64_t candidateObservations = 0;
};

}  // namespace zentavo::mic
