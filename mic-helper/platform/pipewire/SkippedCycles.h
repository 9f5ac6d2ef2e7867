#pragma once
// The driver's clock seen from the tap's cycles: how much of it ran without the tap. The graph
// can skip a follower's cycle while it changes (a player's links going away, seen beside 10 ms
// cycles); the tap then owes that stretch, which it gives as silence, so that its output keeps
// the driver's pace and its sample time stays the device's. Kept by the data thread alone: no
// allocation, lock or system call.

#include <cstdint>
#include <optional>

namespace zentavo::pipewire {

// The driver's clock at the start of one of the tap's cycles (spa_io_position's clock).
struct DriverCycle {
    std::uint32_t clockId = 0;    // the driver
    std::uint64_t position = 0;   // where this cycle starts, in the driver's frames
    std::uint64_t duration = 0;   // this cycle's length, in the same frames
    std::uint32_t rate = 0;       // the driver's frames per second
    std::uint64_t nanoseconds = 0;  // when it starts, on the monotonic clock; 0 when not known
};

// The longest stretch of the driver's clock filled with silence: past it the clock jumped (a
// driver that slept or restarted its count), and the tap follows it again from there. The same
// holds for the time between two drivers.
inline constexpr double LONGEST_FILLED_SECONDS = 0.5;
// A longer jump, up to this, is the stretch the tap did not run (its process was stopped, say):
// not filled, but counted on the tap's sample time, so the capture learns what was dropped.
inline constexpr double LONGEST_COUNTED_SECONDS = 60.0;

class SkippedCycles {
public:
    explicit SkippedCycles(std::uint32_t tapRate) : tapRate(tapRate) {}

    // The tap runs `cycle`: the frames at the tap's rate that the driver ran since the end of
    // the tap's previous cycle (none when its count changed meanwhile). When the driver or its
    // rate changed (a new default output), what passed between the old driver's last cycle and
    // the new one's first, as the monotonic clock tells it: the graph did not run the tap while it
    // moved it, and the capture must not read the missing stretch as a slower rate.
    std::uint32_t owedBefore(const DriverCycle& cycle);
    // The frames at the tap's rate that the latest cycle's jump went past the longest filled
    // stretch (0 for none, or for a jump past LONGEST_COUNTED_SECONDS).
    std::uint64_t unfilled() const { return unfilledFrames; }

private:
    std::uint32_t tapRate;
    std::optional<DriverCycle> previous;
    // What whole frames left over, in the tap's frames times the driver's rate, so that skips add
    // up exactly.
    std::uint64_t owedRemainder = 0;
    std::uint64_t unfilledFrames = 0;
};

}  // namespace zentavo::pipewire
