#pragma once
// A radix-2 fast Fourier transform for the clock-drift tracker's cross-correlation.

#include <complex>
#include <vector>

namespace zentavo::aec {

// Transforms of one power-of-two size, with the twiddle factors computed once.
class Spectrum {
public:
    // `size` must be a power of two, at least 2.
    explicit Spectrum(std::size_t size);

    std::size_t size() const { return twiddles.size() * 2; }

    // In place; the inverse is not scaled (a forward and an inverse transform multiply by size()).
    void forward(std::vector<std::complex<float>>& data) const { transform(data, false); }
    void inverse(std::vector<std::complex<float>>& data) const { transform(data, true); }

private:
    void transform(std::vector<std::complex<float>>& data, bool inverse) const;

    std::vector<std::complex<float>> twiddles;  // e^(-2 pi i k / size) for k below size / 2
};

}  // namespace zentavo::aec
