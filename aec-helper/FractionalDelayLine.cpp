#include "FractionalDelayLine.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace zentavo::aec {

namespace {

constexpr std::size_t RING_SAMPLES = 16384;  // a power of two above the longest delay and the taps
constexpr int STEPS_PER_SAMPLE = 512;        // the kernel's table, read with linear interpolation
constexpr double KAISER_BETA = 8.0;
constexpr double CUTOFF = 0.95;  // of the Nyquist frequency

double besselI0(double x) {
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 40; ++k) {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
    }
    return sum;
}

// The kernel from 0 to HALF_TAPS samples away (it is even), one entry per table step.
const std::vector<float>& kernel() {
    static const std::vector<float> table = [] {
        std::vector<float> values(FractionalDelayLine::HALF_TAPS * STEPS_PER_SAMPLE + 2, 0.0f);
        const double norm = besselI0(KAISER_BETA);
        for (std::size_t i = 0; i + 1 < values.size(); ++i) {
            const double x = static_cast<double>(i) / STEPS_PER_SAMPLE;
            const double t = x / FractionalDelayLine::HALF_TAPS;
            if (t >= 1.0) continue;
            const double sinc = x == 0.0 ? CUTOFF : std::sin(std::numbers::pi * CUTOFF * x) / (std::numbers::pi * x);
            values[i] = static_cast<float>(sinc * besselI0(KAISER_BETA * std::sqrt(1.0 - t * t)) / norm);
        }
        return values;
    }();
    return table;
}

}  // namespace

FractionalDelayLine::FractionalDelayLine() : ring(RING_SAMPLES, 0.0f), taps(2 * HALF_TAPS, 0.0f) {}

float FractionalDelayLine::process(float sample, double delaySamples) {
    ring[static_cast<std::size_t>(written) & (RING_SAMPLES - 1)] = sample;
    ++written;
    const double delay = std::clamp(delaySamples, 0.0, MAX_DELAY_SAMPLES) + HALF_TAPS;
    // The wanted instant in input samples, and the whole sample at or before it.
    const double at = static_cast<double>(written - 1) - delay;
    const double whole = std::floor(at);
    const double fraction = at - whole;
    const auto base = static_cast<std::int64_t>(whole);
    if (std::abs(fraction - tapsFraction) >= 1.0 / STEPS_PER_SAMPLE) {
        const std::vector<float>& table = kernel();
        for (int j = -HALF_TAPS + 1; j <= HALF_TAPS; ++j) {
            const double position = std::abs(static_cast<double>(j) - fraction) * STEPS_PER_SAMPLE;
            const auto index = static_cast<std::size_t>(position);
            const double step = position - static_cast<double>(index);
            taps[static_cast<std::size_t>(j + HALF_TAPS - 1)] = static_cast<float>(table[index] + step * (table[index + 1] - table[index]));
        }
        tapsFraction = fraction;
    }
    double sum = 0.0;
    for (int j = -HALF_TAPS + 1; j <= HALF_TAPS; ++j) {
        const std::int64_t n = base + j;
        if (n < 0) continue;
        sum += taps[static_cast<std::size_t>(j + HALF_TAPS - 1)] * ring[static_cast<std::size_t>(n) & (RING_SAMPLES - 1)];
    }
    return static_cast<float>(sum);
}

}  // namespace zentavo::aec
