/*
 * Keeps the arrival time and the lengths of the latest two buffers, from which the wait until the
 * next look is worked out.
 */
#include "TakeSchedule.h"

#include <algorithm>
#include <cmath>

namespace zentavo::mic {

namespace {

// Lengths beyond this are not a device's cycle (and would not fit the arithmetic below).
constexpr double LONGEST_BUFFER_SECONDS = 60.0;

}  // namespace

void TakeSchedule::taken(std::uint64_t arrivedNanoseconds, double seconds) {
    latestArrival = arrivedNanoseconds;
    previousLength = latestLength;
    const bool known = std::isfinite(seconds) && seconds > 0.0;
    latestLength = std::chrono::nanoseconds(
        known ? static_cast<std::int64_t>(std::min(seconds, LONGEST_BUFFER_SECONDS) * 1e9) : 0);
}

std::chrono::nanoseconds TakeSchedule::wait(std::uint64_t nowNanoseconds) const {
    // An unknown previous length is passed over, since its 0 would win the minimum; an unknown
    // latest length does win and leads to TAKE_INTERVAL.
    const std::chrono::nanoseconds cycle = previousLength.count() > 0 ? std::min(latestLength, previousLength) : latestLength;
    if (cycle < TAKE_INTERVAL) return TAKE_INTERVAL;
    // With 10 ms buffers, the latest arriving at 100 ms, due is 111 ms: asked at 104 it waits 7
    // ms, from 111 it retries each 1 ms, and from 121 it waits 5 ms.
    const std::uint64_t due = latestArrival + static_cast<std::uint64_t>((cycle + TAKE_MARGIN).count());
    if (nowNanoseconds < due) {
        return std::min<std::chrono::nanoseconds>(std::chrono::nanoseconds(due - nowNanoseconds), LONGEST_TAKE_WAIT);
    }
    if (nowNanoseconds - due < static_cast<std::uint64_t>(cycle.count())) return TAKE_RETRY;
    return TAKE_INTERVAL;
}

}  // namespace zentavo::mic
