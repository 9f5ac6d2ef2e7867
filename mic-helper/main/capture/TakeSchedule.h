#pragma once
// When the capture's thread next takes what the ring holds. A platform delivers one buffer per
// device cycle, and on a virtual machine a thread that wakes costs far more than the little it
// then does: looking every TAKE_INTERVAL would wake it two to four times per cycle, mostly to
// find nothing. The schedule instead looks once a cycle, just after the next buffer is due: one
// cycle after the latest arrived (read from the uptime clock as it was pushed). The cycle is the
// shorter of the latest two buffers' lengths: a buffer that stands for cycles the graph skipped
// comes right before the cycle's own, and may be the latest that a look found.
//
// A buffer that is not there yet is looked for again every TAKE_RETRY until it is a whole cycle
// late; from then on (the device stopped, or changed its cycle), and before the first buffer or
// after buffers shorter than TAKE_INTERVAL, the thread looks every TAKE_INTERVAL as it would
// without the schedule. The output never waits for more than LONGEST_TAKE_WAIT.

#include <chrono>
#include <cstdint>

namespace zentavo::mic {

// How often the capture's thread looks when the device's cycle is unknown or shorter than this:
// often enough that the output flows in steps much shorter than a device period.
inline constexpr std::chrono::milliseconds TAKE_INTERVAL{5};
// How long after a buffer is due the thread looks: room for the platform thread's own lateness.
inline constexpr std::chrono::microseconds TAKE_MARGIN{1000};
// How often the thread looks again for a buffer that is late.
inline constexpr std::chrono::milliseconds TAKE_RETRY{1};
// The longest wait, whatever a device's cycle: the ring holds far more than this.
inline constexpr std::chrono::milliseconds LONGEST_TAKE_WAIT{50};

class TakeSchedule {
public:
    // A buffer was taken: it arrived at `arrivedNanoseconds` on the uptime clock and holds
    // `seconds` of audio (anything but a positive finite length counts as unknown).
    void taken(std::uint64_t arrivedNanoseconds, double seconds);
    // How long the thread waits, from `nowNanoseconds` on the same clock, before it takes again.
    std::chrono::nanoseconds wait(std::uint64_t nowNanoseconds) const;

private:
    std::uint64_t latestArrival = 0;
    std::chrono::nanoseconds latestLength{0}, previousLength{0};  // 0: unknown
};

}  // namespace zentavo::mic
