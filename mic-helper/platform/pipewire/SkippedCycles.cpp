#include "SkippedCycles.h"

namespace zentavo::pipewire {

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
    } else {
        owedRemainder = 0;
    }
    previous = cycle;
    return owed;
}

}  // namespace zentavo::pipewire
