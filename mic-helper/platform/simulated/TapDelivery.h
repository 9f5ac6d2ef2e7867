#pragma once
// The simulated tap's audio: a thread of its own, the device's IO thread, that calls the IO block
// with one interleaved float buffer per IO cycle, paced in real time by absolute deadlines, as
// the platform calls a block on its queue: synchronously, so that a block that waits holds up
// the device. Each buffer carries its time stamp on the device's clock: the moment its last
// frame was due.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "AudioHardware.h"
#include "Machine.h"

namespace zentavo::sim {

struct Tone {
    double frequencyHz = 0.0;
    double amplitude = 0.0;
    bool operator==(const Tone&) const = default;
};

// What the tap hears now: its settings and the tones of the processes it does not exclude.
struct TapState {
    TapSettings settings;
    std::vector<Tone> tones;
    bool operator==(const TapState&) const = default;
};

// How often the tap's state is asked for (on a watcher thread of its own) and the delivering
// thread looks for what the watcher found; it never waits longer than this at a time, however slow
// the device.
inline constexpr std::chrono::milliseconds SETTINGS_POLL_INTERVAL{250};

// What the input streams of a device carried beside the tap hear (a headset's microphone, say):
// a tone of its own, so that it can never pass for what the tapped processes play.
inline constexpr double DEVICE_INPUT_TONE_HZ = 2000.0;
inline constexpr double DEVICE_INPUT_AMPLITUDE = 0.3;

struct TapDeliveryPlan {
    // At the start; each channel of a frame carries the same mix of the tones.
    TapState state;
    // Asked every SETTINGS_POLL_INTERVAL on a watcher thread, never on the delivering thread or
    // the IO path: the state now (a new rate, channel count or buffer size, and processes that
    // started or ended or that the tap now excludes, take effect from the next buffer).
    std::function<TapState()> currentState;
    hw::AudioDeviceIOBlock block;
    // The aggregate's input streams before the tap's: those of the device it carries, each a
    // mono buffer of the device input tone. A stream the IO procedure does not use
    // (`streamsOn`, empty: all used) comes without data.
    std::uint32_t deviceInputStreams = 0;
    std::vector<bool> streamsOn;
};

// A started delivery, for stopping it.
class TapDeliveryControl {
public:
    virtual ~TapDeliveryControl() = default;
    // Once it returns the block is not called again. Not from the block itself.
    virtual void stop() = 0;
};

// Starts delivering until stopped, or until the process ends.
std::shared_ptr<TapDeliveryControl> startTapDelivery(TapDeliveryPlan plan);

}  // namespace zentavo::sim
