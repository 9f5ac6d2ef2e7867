/*
 * Cuts the signal into half-overlapping Hann windows, transforms each one and writes its levels as
 * text lines while it goes. The levels are normalised by the window's sum, so they do not depend
 * on its length or shape.
 */
#include "Spectrogram.h"

#include <cmath>
#include <complex>
#include <cstdio>
#include <numbers>

#include "zentavo/client/Audio.h"

namespace zentavo::bench {
namespace {

constexpr std::size_t WINDOW = 512;
constexpr std::size_t HOP = 256;
constexpr double FLOOR_DB = -120.0;

// In-place radix-2 FFT of WINDOW points.
void transform(std::vector<std::complex<double>>& x) {
    const std::size_t n = x.size();
    // Reorders the input by bit-reversed index, with j counting in reversed bits; of 8 points, 1
    // swaps with 4 and 3 with 6. The length must be a power of two. Testing i < j swaps each pair
    // once rather than back again.
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(x[i], x[j]);
    }
    // Each pass joins neighbouring half-length transforms into one of twice the size, up to the
    // full length.
    for (std::size_t length = 2; length <= n; length <<= 1) {
        const std::complex<double> step = std::polar(1.0, -2.0 * std::numbers::pi / static_cast<double>(length));
        for (std::size_t start = 0; start < n; start += length) {
            std::complex<double> twiddle = 1.0;
            for (std::size_t k = 0; k < length / 2; ++k) {
                const std::complex<double> a = x[start + k], b = x[start + k + length / 2] * twiddle;
                x[start + k] = a + b;
                x[start + k + length / 2] = a - b;
                twiddle *= step;
            }
        }
    }
}

}  // namespace

void writeSpectrogram(const std::string& path, const std::vector<float>& signal) {
    std::FILE* out = std::fopen(path.c_str(), "w");
    // A path that cannot be opened yields no output and no message.
    if (!out) return;
    std::vector<double> window(WINDOW);
    double windowSum = 0.0;
    for (std::size_t n = 0; n < WINDOW; ++n) {
        window[n] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(n) / WINDOW);
        windowSum += window[n];
    }
    std::vector<std::complex<double>> bins(WINDOW);
    // A signal shorter than one window writes no lines, and a trailing partial window is dropped.
    for (std::size_t start = 0; start + WINDOW <= signal.size(); start += HOP) {
        for (std::size_t n = 0; n < WINDOW; ++n) bins[n] = window[n] * signal[start + n];
        transform(bins);
        const double seconds = static_cast<double>(start + WINDOW / 2) / client::SAMPLE_RATE_HZ;
        // Real input mirrors its spectrum, so bins 0 to 256 suffice: 31.25 Hz apart, up to 8000
        // Hz.
        for (std::size_t k = 0; k <= WINDOW / 2; ++k) {
            // A full-scale sine reads 0 dB.
            const double magnitude = 2.0 * std::abs(bins[k]) / windowSum;
            const double db = magnitude > 0.0 ? std::max(FLOOR_DB, 20.0 * std::log10(magnitude)) : FLOOR_DB;
            std::fprintf(out, "%.3f %.1f %.1f\n", seconds, static_cast<double>(k) * client::SAMPLE_RATE_HZ / WINDOW, db);
        }
        std::fputc('\n', out);
    }
    std::fclose(out);
}

}  // namespace zentavo::bench
