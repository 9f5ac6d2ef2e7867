#pragma once
// Spectrograms for the report's plots.

#include <string>
#include <vector>

namespace zentavo::bench {

// Writes the spectrogram of a 16 kHz signal as gnuplot image data: lines "seconds hertz dB"
// (512-sample Hann windows every 16 ms, levels relative to full scale), a blank line after each
// window.
void writeSpectrogram(const std::string& path, const std::vector<float>& signal);

}  // namespace zentavo::bench
