#include "EchoLagEstimator.h"

#include <algorithm>
#include <cmath>

namespace zentavo::aec {

namespace {

constexpr std::size_t RING_SAMPLES = 16384;  // holds the window and the longest lag
constexpr std::size_t TRANSFORM_SIZE = 16384;
constexpr double QUIET_FAR_END = 1e-6;       // mean square, -60 dBFS
constexpr double QUIET_MICROPHONE = 1e-9;    // -90 dBFS
// The peak must stand this many times above the correlation's RMS over all lags: lower peaks
// come from talk or noise, not from an echo path.
constexpr double PEAK_OVER_RMS = 8.0;

void append(std::vector<float>& ring, std::int64_t& count, std::span<const float> samples) {
    for (const float sample : samples) {
        ring[static_cast<std::size_t>(count % static_cast<std::int64_t>(ring.size()))] = std::isfinite(sample) ? sample : 0.0f;
        ++count;
    }
}

}  // namespace

EchoLagEstimator::EchoLagEstimator()
    : far(RING_SAMPLES, 0.0f),
      near(RING_SAMPLES, 0.0f),
      spectrum(TRANSFORM_SIZE),
      work(TRANSFORM_SIZE),
      farSpectrum(TRANSFORM_SIZE),
      correlation(MAX_LAG_SAMPLES + 1) {}

void EchoLagEstimator::addFarEnd(std::span<const float> samples) { append(far, farCount, samples); }

void EchoLagEstimator::addNearEnd(std::span<const float> samples) { append(near, nearCount, samples); }

std::optional<double> EchoLagEstimator::estimate() {
    const auto window = static_cast<std::int64_t>(WINDOW_SAMPLES), longest = static_cast<std::int64_t>(MAX_LAG_SAMPLES);
    const std::int64_t nearStart = nearCount - window, farStart = nearStart - longest;
    // The far end must reach the window's end and still be in its ring; before its first sample
    // it counts as silence, so the first lag is measured as soon as one window holds echo.
    if (nearStart < 0 || farCount < nearCount || farCount - farStart > static_cast<std::int64_t>(RING_SAMPLES)) return std::nullopt;

    const auto ringAt = [](const std::vector<float>& ring, std::int64_t n) {
        return n < 0 ? 0.0f : ring[static_cast<std::size_t>(n % static_cast<std::int64_t>(ring.size()))];
    };
    // Both segments are real: one transform carries the far end as its real part and the
    // microphone as its imaginary part, and the two spectra are taken apart from its symmetry.
    double farEnergy = 0.0, nearEnergy = 0.0;
    std::fill(work.begin(), work.end(), std::complex<float>());
    for (std::int64_t i = 0; i < window + longest; ++i) {
        const float x = ringAt(far, farStart + i);
        work[static_cast<std::size_t>(i)].real(x);
        if (i >= longest) farEnergy += static_cast<double>(x) * x;
    }
    for (std::int64_t i = 0; i < window; ++i) {
        const float y = ringAt(near, nearStart + i);
        work[static_cast<std::size_t>(i)].imag(y);
        nearEnergy += static_cast<double>(y) * y;
    }
    if (farEnergy / static_cast<double>(window) < QUIET_FAR_END || nearEnergy / static_cast<double>(window) < QUIET_MICROPHONE) {
        return std::nullopt;
    }
    spectrum.forward(work);
    // Whitened: every frequency counts by its phase alone, so the direct path stands out as one
    // sharp peak instead of the talker's spectrum smeared over many lags.
    for (std::size_t k = 0; k < TRANSFORM_SIZE; ++k) {
        const std::complex<float> z = work[k], mirrored = std::conj(work[(TRANSFORM_SIZE - k) % TRANSFORM_SIZE]);
        const std::complex<float> farBin = 0.5f * (z + mirrored);
        const std::complex<float> nearBin = std::complex<float>(0.0f, -0.5f) * (z - mirrored);
        const std::complex<float> cross = farBin * std::conj(nearBin);
        const float magnitude = std::abs(cross);
        farSpectrum[k] = magnitude > 1e-20f ? cross / magnitude : std::complex<float>();
    }
    spectrum.inverse(farSpectrum);
    // Index k of the result pairs microphone sample i with far-end sample i + k of the segment,
    // so a lag of MAX_LAG_SAMPLES - k.
    double squares = 0.0;
    std::size_t best = 0;
    for (std::size_t lag = 0; lag <= MAX_LAG_SAMPLES; ++lag) {
        correlation[lag] = farSpectrum[MAX_LAG_SAMPLES - lag].real();
        squares += static_cast<double>(correlation[lag]) * correlation[lag];
        if (std::abs(correlation[lag]) > std::abs(correlation[best])) best = lag;
    }
    const double rms = std::sqrt(squares / static_cast<double>(correlation.size()));
    // A peak at either end of the range is no echo path's: the segments' own edges (the far end
    // starting from silence) make one there.
    if (rms <= 0.0 || std::abs(correlation[best]) < PEAK_OVER_RMS * rms || best == 0 || best == MAX_LAG_SAMPLES) {
        return std::nullopt;
    }
    // The parabola through the peak and its neighbours.
    const double sign = correlation[best] < 0.0f ? -1.0 : 1.0;
    const double left = sign * correlation[best - 1], centre = sign * correlation[best], right = sign * correlation[best + 1];
    const double curvature = left - 2.0 * centre + right;
    const double offset = curvature < 0.0 ? std::clamp(0.5 * (left - right) / curvature, -0.5, 0.5) : 0.0;
    return static_cast<double>(best) + offset;
}

}  // namespace zentavo::aec
