/*
 * Resamples a signal as if it had been recorded on a clock running slightly fast or slow. The
 * Kaiser-windowed sinc is tabulated once, on the first call, and kept for later ones. Each output
 * sample then sums up to 64 input samples around its read position, weighted by taps interpolated
 * from that table.
 */
#include "ClockDrift.h"

#include <cmath>
#include <numbers>

namespace zentavo::bench {
namespace {

constexpr int HALF_TAPS = 32;
constexpr int STEPS_PER_SAMPLE = 1024;  // the kernel's table, read with linear interpolation
constexpr double KAISER_BETA = 9.0;
constexpr double CUTOFF = 0.97;  // of the Nyquist frequency: keeps aliasing out at the band edge

double besselI0(double x) {
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 40; ++k) {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
    }
    return sum;
}

// The windowed sinc from 0 to HALF_TAPS samples away (it is even), one entry per table step.
std::vector<double> kernelTable() {
    // The last two entries stay zero: an input sample exactly 32 away reads index 32768 and its
    // neighbour 32769, both still inside the table.
    std::vector<double> table(HALF_TAPS * STEPS_PER_SAMPLE + 2, 0.0);
    const double norm = besselI0(KAISER_BETA);
    for (std::size_t i = 0; i + 1 < table.size(); ++i) {
        const double x = static_cast<double>(i) / STEPS_PER_SAMPLE;
        const double t = x / HALF_TAPS;
        if (t >= 1.0) continue;
        // At x = 0 the quotient would be 0/0; its limit there is CUTOFF.
        const double sinc = x == 0.0 ? CUTOFF : std::sin(std::numbers::pi * CUTOFF * x) / (std::numbers::pi * x);
        table[i] = sinc * besselI0(KAISER_BETA * std::sqrt(1.0 - t * t)) / norm;
    }
    return table;
}

}  // namespace

std::vector<float> resampleForClockOffset(const std::vector<float>& signal, double ppm) {
    static const std::vector<double> table = kernelTable();
    std::vector<float> out(signal.size(), 0.0f);
    const double ratio = 1.0 / (1.0 + ppm * 1e-6);
    const auto length = static_cast<long>(signal.size());
    for (std::size_t m = 0; m < out.size(); ++m) {
        // With ppm = 100 the ratio is about 0.9999, so output sample 10000 reads the input near
        // 9999: a fast clock takes more samples of the same sound.
        const double at = static_cast<double>(m) * ratio;
        const auto centre = static_cast<long>(std::floor(at));
        double sum = 0.0;
        for (long n = centre - HALF_TAPS + 1; n <= centre + HALF_TAPS; ++n) {
            if (n < 0 || n >= length) continue;
            const double position = std::abs(at - static_cast<double>(n)) * STEPS_PER_SAMPLE;
            const auto index = static_cast<std::size_t>(position);
            if (index + 1 >= table.size()) continue;
            const double fraction = position - static_cast<double>(index);
            const double tap = table[index] + fraction * (table[index + 1] - table[index]);
            sum += signal[static_cast<std::size_t>(n)] * tap;
        }
        out[m] = static_cast<float>(sum);
    }
    return out;
}

}  // namespace zentavo::bench
