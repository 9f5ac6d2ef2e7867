#pragma once
// Waiting in a running capture for a player to be heard, before its level is measured.

#include <cstddef>

#include "RunningCapture.h"
#include "ToneMeasure.h"

namespace zentavo::testing {

// Reads the capture up to and with the first 100 ms that carry a tone of `frequency` above
// `level`, at most five seconds of audio; whether it came. The tap hears a stream once the
// stream's links into it carry audio, which a loaded machine takes a while to set up: the capture
// gives the silence the tap heard meanwhile, for longer than any fixed allowance.
inline bool readUntilHeard(RunningCapture& capture, double frequency, double level) {
    constexpr std::size_t STRETCH = 1600;
    for (std::size_t read = 0; read < 5 * 16000; read += STRETCH) {
        if (toneAmplitude(capture.readSamples(STRETCH), frequency) > level) return true;
    }
    return false;
}

}  // namespace zentavo::testing
