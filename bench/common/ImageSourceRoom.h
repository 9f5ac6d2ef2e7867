#pragma once
// Room impulse responses by the image-source method: a shoebox room whose walls reflect the same
// share of the sound, a loudspeaker and a microphone in it. Every reflection path up to the
// response's length becomes one image of the loudspeaker, placed with a fractional delay and
// weighted by its distance and the walls it met on the way.

#include <array>
#include <cstdint>
#include <vector>

namespace zentavo::bench {

struct ShoeboxRoom {
    std::array<double, 3> size{5.0, 4.0, 3.0};          // metres
    double absorption = 0.35;                            // share of the energy a wall takes, 0..1
    std::array<double, 3> loudspeaker{1.0, 1.5, 1.2};    // metres from the corner
    std::array<double, 3> microphone{1.3, 1.6, 1.25};
};

// Reverberation time by Sabine's formula: 0.161 V / (absorption * wall area), in seconds.
double sabineRt60Seconds(const ShoeboxRoom& room);

// The response at 16 kHz from the loudspeaker to the microphone, `lengthSeconds` long, delayed by
// `extraDelaySeconds` beyond the sound's own travel (the devices' latency), scaled so that its
// energy gain is `gainDb`.
std::vector<float> imageSourceResponse(const ShoeboxRoom& room, double lengthSeconds, double extraDelaySeconds,
                                       double gainDb);

}  // namespace zentavo::bench
