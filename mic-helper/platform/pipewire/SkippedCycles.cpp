#include "SkippedCycles.h"

namespace zentavo::pipewire {

namespace {

constexpr std::uint64_t NANOSECONDS_PER_SECOND = 1000000000;

}  // namespace

std::uint32_t SkippedCycles::owedBefore(const DriverCycle& cycle) {
    unfilledFrames = 0;
    if (cycle.rate == 0 || cycle.duration == 0) {
        previous.reset();
        return 0;
    }
    std::uint32_t owed = 0;
    if (previous && previous->clockId == cycle.clockId && previous->rate == cycle.rate) {
        const std::uint64_t expected = previous->position + previous->duration;
        const std::uint64_t longest = static_cast<std::uint64_t>(LONGEST_FILLED_SECONDS * cycle.rate);
        if (cycle.position > expected && cycle.position - expected <= longest) {
            // At most half a second of the driver's frames: no overflow, and a count that fits.
            owedRemainder += (cycle.position - expected) * tapRate;
            owed = static_cast<std::uint32_t>(owedRemainder / cycle.rate);
            owedRemainder %= cycle.rate;
        } else if (cycle.position > expected &&
                   cycle.position - expected <= static_cast<std::uint64_t>(LONGEST_COUNTED_SECONDS * cycle.rate)) {
            unfilledFrames = (cycle.position - expected) * tapRate / cycle.rate;
        }
    } else if (previous && previous->nanoseconds != 0 && cycle.nanoseconds != 0 && previous->rate != 0) {
        owedRemainder = 0;
        // Nanoseconds fit: a cycle of the graph is at most a few thousand frames.
        const std::uint64_t expected = previous->nanoseconds + previous->duration * NANOSECONDS_PER_SECOND / previous->rate;
        const auto longest = static_cast<std::uint64_t>(LONGEST_FILLED_SECONDS * NANOSECONDS_PER_SECOND);
        if (cycle.nanoseconds > expected && cycle.nanoseconds - expected <= longest) {
            owed = static_cast<std::uint32_t>((cycle.nanoseconds - expected) * tapRate / NANOSECONDS_PER_SECOND);
        }
    } else {
        owedRemainder = 0;
    }
    previous = cycle;
    return owed;
}

}  // namespace zentavo::pipewire
