/*
 * Convolves a long signal with a response block by block in the frequency domain. The response is
 * transformed once; each block of the signal is zero-padded, transformed, multiplied by it and
 * transformed back, and the overlapping results are added up.
 */
#include "FastConvolution.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

namespace zentavo::bench {
namespace {

using Complex = std::complex<double>;

// In-place iterative radix-2 transform; `inverse` conjugates the twiddles (no 1/N scaling).
void fft(std::vector<Complex>& a, bool inverse) {
    const std::size_t n = a.size();
    // Bit-reversal reordering, with j counting in reversed bits; n must be a power of two. For n =
    // 8 it swaps 1 with 4 and 3 with 6, and i < j keeps a pair from being swapped back.
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    for (std::size_t length = 2; length <= n; length <<= 1) {
        const double angle = 2.0 * std::numbers::pi / static_cast<double>(length) * (inverse ? 1.0 : -1.0);
        const Complex step(std::cos(angle), std::sin(angle));
        for (std::size_t start = 0; start < n; start += length) {
            Complex w(1.0, 0.0);
            for (std::size_t k = 0; k < length / 2; ++k) {
                const Complex u = a[start + k], v = a[start + k + length / 2] * w;
                a[start + k] = u + v;
                a[start + k + length / 2] = u - v;
                w *= step;
            }
        }
    }
}

}  // namespace

std::vector<float> fastConvolve(const std::vector<float>& signal, const std::vector<float>& response) {
    std::vector<float> out(signal.size(), 0.0f);
    if (signal.empty() || response.empty()) return out;
    std::size_t size = 1;
    while (size < 2 * response.size()) size <<= 1;
    // The largest block whose convolution still fits the transform without wrapping round: a
    // response of 8000 samples gives size 16384 and block 8385, and 8385 + 8000 - 1 = 16384.
    const std::size_t block = size - response.size() + 1;
    std::vector<Complex> kernel(size);
    std::copy(response.begin(), response.end(), kernel.begin());
    fft(kernel, false);
    std::vector<Complex> work(size);
    for (std::size_t start = 0; start < signal.size(); start += block) {
        std::fill(work.begin(), work.end(), Complex());
        const std::size_t count = std::min(block, signal.size() - start);
        std::copy_n(signal.begin() + static_cast<std::ptrdiff_t>(start), count, work.begin());
        fft(work, false);
        for (std::size_t k = 0; k < size; ++k) work[k] *= kernel[k];
        fft(work, true);
        // Each result runs past its block into the next one's span, hence the adding; what would
        // fall beyond the signal's end is dropped. The division makes up for the unscaled
        // transforms.
        for (std::size_t k = 0; k < size && start + k < out.size(); ++k) {
            out[start + k] += static_cast<float>(work[k].real() / static_cast<double>(size));
        }
    }
    return out;
}

}  // namespace zentavo::bench
