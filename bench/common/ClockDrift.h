#pragma once
// A microphone on its own clock: what the near end's device records when its sample clock runs
// `ppm` parts per million fast (positive) or slow (negative) against the output device's.

#include <vector>

namespace zentavo::bench {

// `signal`, sampled at the nominal rate, as a device whose clock is `ppm` off samples it: sample m
// of the result is the signal at m / (1 + ppm 1e-6) nominal samples, by Kaiser-windowed sinc
// interpolation (64 taps, better than 90 dB for speech below 7 kHz). Same length as `signal`;
// past its end, silence.
std::vector<float> resampleForClockOffset(const std::vector<float>& signal, double ppm);

}  // namespace zentavo::bench
