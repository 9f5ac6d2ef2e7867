#include "zentavo/client/MonotonicClock.h"

#include <time.h>

namespace zentavo::client {

std::uint64_t monotonicNanoseconds() {
#if defined(__APPLE__)
    // The host time base's clock: it stops while the machine sleeps, as CoreAudio's time stamps do.
    constexpr clockid_t CLOCK = CLOCK_UPTIME_RAW;
#else
    constexpr clockid_t CLOCK = CLOCK_MONOTONIC;
#endif
    timespec now{};
    ::clock_gettime(CLOCK, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

}  // namespace zentavo::client
