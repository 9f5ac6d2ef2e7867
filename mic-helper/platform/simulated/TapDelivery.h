#pragma once
// The simulated tap's audio: a thread of its own that delivers one interleaved float buffer per
// IO cycle, paced in real time by absolute deadlines, to the IO block on its queue. Each buffer
// carries its time stamp on the device's clock: the moment its last frame was due.

#include <chrono>
#include <cstdint>
#include <functional>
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

// A consumer that stalls cannot make the queue grow without bound: a cycle is dropped, as an
// overloaded device drops IO cycles, once this much audio or memory waits to be handled. Each
// waiting buffer counts its samples and BUFFER_OVERHEAD_BYTES more for what holds it (the work
// item, the buffer's allocation), so that a stream of tiny buffers is bounded too.
inline constexpr double MAX_BACKLOG_SECONDS = 2.0;
inline constexpr std::uint64_t MAX_BACKLOG_BYTES = 64 * 1024 * 1024;
inline constexpr std::uint64_t BUFFER_OVERHEAD_BYTES = 512;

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
    hw::DispatchQueue queue;
    hw::AudioDeviceIOBlock block;
    // The aggregate's input streams before the tap's: those of the device it carries, each a
    // mono buffer of the device input tone. A stream the IO procedure does not use
    // (`streamsOn`, empty: all used) comes without data.
    std::uint32_t deviceInputStreams = 0;
    std::vector<bool> streamsOn;
};

// Starts delivering and never stops: the simulated device runs until the process ends.
void startTapDelivery(TapDeliveryPlan plan);

}  // namespace zentavo::sim
