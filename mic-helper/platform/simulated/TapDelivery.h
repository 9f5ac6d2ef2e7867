#pragma once
// The simulated tap's audio: a thread of its own that delivers one interleaved float buffer per
// IO cycle, paced in real time by absolute deadlines, to the IO block on its queue.

#include <cstdint>
#include <vector>

#include "AudioHardware.h"

namespace zentavo::sim {

struct Tone {
    double frequencyHz = 0.0;
    double amplitude = 0.0;
};

struct TapDeliveryPlan {
    double actualRate = 48000.0;      // frames per second at which buffers really arrive
    std::uint32_t channels = 1;       // interleaved channels per frame, each carrying the same mix
    std::uint32_t framesPerBuffer = 480;
    std::vector<Tone> tones;          // what the processes the tap does not exclude play
    hw::DispatchQueue queue;
    hw::AudioDeviceIOBlock block;
};

// Starts delivering and never stops: the simulated device runs until the process ends.
void startTapDelivery(TapDeliveryPlan plan);

}  // namespace zentavo::sim
