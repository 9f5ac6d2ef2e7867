// When the capture's thread takes from the ring: once a cycle, just after the next buffer is due,
// and every few milliseconds where no cycle can be relied on.

#include "TakeSchedule.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace zentavo::mic {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr std::uint64_t T0 = 7'000'000'000;  // when the latest buffer arrived
constexpr std::uint64_t US = 1000;
constexpr double CYCLE = 512.0 / 48000.0;    // 10.667 ms

TEST(TakeSchedule, LooksOnceACycleJustAfterTheNextBufferIsDueAndOftenWhereNoCycleHolds) {
    struct Case {
        const char* name;
        bool anyTaken;
        double seconds;      // of the latest buffer
        std::uint64_t now;   // when the thread asks
        nanoseconds expected;
    };
    const nanoseconds cycle{static_cast<std::int64_t>(CYCLE * 1e9)};
    const Case cases[] = {
        {"nothing taken yet", false, 0.0, T0, TAKE_INTERVAL},
        {"right after a buffer: until one cycle and the margin later", true, CYCLE, T0 + 300 * US,
         cycle + TAKE_MARGIN - microseconds(300)},
        {"asked a little late: the rest of the wait", true, CYCLE, T0 + 9000 * US, cycle + TAKE_MARGIN - microseconds(9000)},
        {"the next is due: looks again soon", true, CYCLE, T0 + 11'700 * US, TAKE_RETRY},
        {"late by almost a cycle: still soon", true, CYCLE, T0 + 22'000 * US, TAKE_RETRY},
        {"late by a whole cycle: the device stopped", true, CYCLE, T0 + 23'000 * US, TAKE_INTERVAL},
        {"buffers shorter than the interval", true, 0.002, T0, TAKE_INTERVAL},
        {"a cycle as long as the interval counts", true, 0.005, T0, milliseconds(6)},
        {"long buffers: never more than the longest wait", true, 0.5, T0, LONGEST_TAKE_WAIT},
        {"a length that is no length", true, std::numeric_limits<double>::quiet_NaN(), T0, TAKE_INTERVAL},
        {"an infinite length", true, std::numeric_limits<double>::infinity(), T0, TAKE_INTERVAL},
        {"a negative length", true, -CYCLE, T0, TAKE_INTERVAL},
        {"a length past a minute: a minute, capped", true, 1e300, T0, LONGEST_TAKE_WAIT},
        {"a clock behind the arrival: capped", true, CYCLE, T0 - 1'000'000'000, LONGEST_TAKE_WAIT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TakeSchedule schedule;
        if (c.anyTaken) schedule.taken(T0, c.seconds);
        EXPECT_EQ(schedule.wait(c.now), c.expected);
    }
}

TEST(TakeSchedule, GoesByTheShorterOfTheLatestTwoBuffers) {
    const nanoseconds cycle{static_cast<std::int64_t>(CYCLE * 1e9)};
    TakeSchedule schedule;
    schedule.taken(T0, CYCLE);
    // The graph skipped cycles: their silence comes right before the cycle's own, and a look may
    // find the silence alone. The next is due one cycle after it, not one silence after it.
    schedule.taken(T0 + 10'700 * US, 0.030);
    EXPECT_EQ(schedule.wait(T0 + 10'700 * US), cycle + TAKE_MARGIN);
    schedule.taken(T0 + 10'710 * US, CYCLE);
    EXPECT_EQ(schedule.wait(T0 + 10'710 * US), cycle + TAKE_MARGIN);
    // A device whose buffers turn long: the first long one is looked for after the short cycle
    // (and then every interval), the next after the long one.
    schedule.taken(T0 + 30'000 * US, 0.040);
    EXPECT_EQ(schedule.wait(T0 + 30'000 * US), cycle + TAKE_MARGIN);
    schedule.taken(T0 + 70'000 * US, 0.040);
    EXPECT_EQ(schedule.wait(T0 + 70'000 * US), milliseconds(41));
    // A device whose buffers turn short: looked at every interval at once.
    schedule.taken(T0 + 80'000 * US, 0.001);
    EXPECT_EQ(schedule.wait(T0 + 80'000 * US), TAKE_INTERVAL);
}

}  // namespace
}  // namespace zentavo::mic
