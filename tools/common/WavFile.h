#pragma once
// Mono 16 kHz WAV files, the only kind the echo tools read and write.

#include <string>
#include <vector>

#include "zentavo/client/Audio.h"

namespace zentavo::tools {

struct WavReadResult {
    std::vector<float> samples;
    std::string error;  // empty on success
};

// Reads a mono 16000 Hz WAV file as floats in -1..1; any other rate or channel count is an error.
WavReadResult readMonoWav(const std::string& path);

// Writes mono 16000 Hz 32-bit float WAV. Returns an error text, empty on success.
std::string writeMonoWav(const std::string& path, const std::vector<float>& samples);

}  // namespace zentavo::tools
