/*
 * Tabulates the forward roots of unity once, then transforms in place by reordering the data by
 * bit-reversed index and merging sub-transforms of doubling length, conjugating the roots for the
 * inverse.
 */
#include "Spectrum.h"

#include <cmath>
#include <numbers>
#include <utility>

namespace zentavo::aec {

Spectrum::Spectrum(std::size_t size) : twiddles(size / 2) {
    for (std::size_t k = 0; k < twiddles.size(); ++k) {
        const double angle = -2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(size);
        twiddles[k] = {static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle))};
    }
}

void Spectrum::transform(std::vector<std::complex<float>>& data, bool inverse) const {
    const std::size_t n = size();
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        // The swap runs only for i below j, as swapping a pair from both sides would undo it.
        if (i < j) std::swap(data[i], data[j]);
    }
    for (std::size_t length = 2; length <= n; length <<= 1) {
        // Shorter stages step through the one table: size 8 and length 4 give stride 2, so entries
        // 0 and 2.
        const std::size_t half = length / 2, stride = n / length;
        for (std::size_t start = 0; start < n; start += length) {
            for (std::size_t k = 0; k < half; ++k) {
                const std::complex<float> w = inverse ? std::conj(twiddles[k * stride]) : twiddles[k * stride];
                const std::complex<float> u = data[start + k], v = data[start + k + half] * w;
                data[start + k] = u + v;
                data[start + k + half] = u - v;
            }
        }
    }
}

}  // namespace zentavo::aec
