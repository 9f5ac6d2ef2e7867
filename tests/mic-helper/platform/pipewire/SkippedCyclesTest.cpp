#include "pipewire/SkippedCycles.h"

#include <gtest/gtest.h>

#include <vector>

namespace zentavo::pipewire {
namespace {

constexpr std::uint32_t TAP_RATE = 16000;

struct Case {
    const char* name;
    std::vector<DriverCycle> cycles;
    std::vector<std::uint32_t> owed;  // before each cycle
};

// A cycle of driver 40 at 48 kHz, 512 frames long, unless said otherwise.
DriverCycle at(std::uint64_t position, std::uint32_t clockId = 40, std::uint64_t duration = 512, std::uint32_t rate = 48000) {
    return {clockId, position, duration, rate};
}

TEST(SkippedCycles, OwesWhatTheDriverRanWithoutTheTap) {
    // With two skipped, the first cycle ends at 512 and the next starts at 1536: the 1024 missing
    // frames are 341 1/3 at 16 kHz, so 341 are owed. Where the length changes, the gap runs from
    // 2560 + 2048 = 4608 to 6656, which gives 682.
    const std::vector<Case> cases = {
        {"cycle after cycle", {at(0), at(512), at(1024), at(1536)}, {0, 0, 0, 0}},
        // 512 frames at 48 kHz are 170 2/3 at 16 kHz: three skips add up to 512 exactly.
        {"one skipped cycle at a time", {at(0), at(1024), at(2048), at(3072)}, {0, 170, 171, 171}},
        {"two skipped in a row", {at(0), at(1536)}, {0, 341}},
        {"the cycle's length changes", {at(0, 40, 512), at(512, 40, 2048), at(2560, 40, 2048), at(6656, 40, 1024)}, {0, 0, 0, 682}},
        {"another driver", {at(0), at(1024, 41)}, {0, 0}},
        {"another rate", {at(0), at(1024, 40, 441, 44100)}, {0, 0}},
        {"the count went back", {at(48000), at(0), at(1024)}, {0, 0, 170}},
        {"a jump past half a second", {at(0), at(512 + 24001)}, {0, 0}},
        {"half a second exactly", {at(0), at(512 + 24000)}, {0, 8000}},
        {"no rate, then cycles again", {at(0), at(1024, 40, 512, 0), at(2048)}, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new object for each case keeps positions and fractions from leaking into the next.
        SkippedCycles skipped(TAP_RATE);
        std::vector<std::uint32_t> owed;
        for (const DriverCycle& cycle : c.cycles) owed.push_back(skipped.owedBefore(cycle));
        EXPECT_EQ(owed, c.owed);
    }
}

// A new default output moves the tap to another driver; the graph does not run it meanwhile. What
// passed between the two, on the monotonic clock, is owed as at any other skip: missing, it made
// the capture read a slower rate (12000 Hz for 16000) and resample at it.
TEST(SkippedCycles, OwesWhatPassedBetweenTwoDrivers) {
    constexpr std::uint64_t MS = 1000000;  // nanoseconds
    const auto timed = [](std::uint32_t clockId, std::uint64_t position, std::uint64_t nanoseconds, std::uint32_t rate = 48000,
                          std::uint64_t duration = 1024) { return DriverCycle{clockId, position, duration, rate, nanoseconds}; };
    struct Case {
        const char* name;
        DriverCycle next;  // after one of driver 40 at 1 s, 1024 frames at 48 kHz (21 1/3 ms)
        std::uint32_t owed;
    };
    const std::vector<Case> cases = {
        {"straight after", timed(41, 0, 1000 * MS + 21 * MS + 333334), 0},
        {"250 ms later", timed(41, 77, 1000 * MS + 21 * MS + 333334 + 250 * MS), 4000},
        {"at another rate", timed(41, 0, 1000 * MS + 21 * MS + 333334 + 100 * MS, 44100, 1024), 1600},
        {"before the old cycle ended", timed(41, 0, 1010 * MS), 0},
        {"past half a second: not filled", timed(41, 0, 1000 * MS + 21 * MS + 333334 + 501 * MS), 0},
        {"no time known", timed(41, 0, 0), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SkippedCycles skipped(TAP_RATE);
        skipped.owedBefore(timed(40, 96000, 1000 * MS));
        EXPECT_EQ(skipped.owedBefore(c.next), c.owed);
    }
}

TEST(SkippedCycles, ALongerJumpIsCountedButNotFilled) {
    struct Jump {
        const char* name;
        std::uint64_t position;  // of the cycle after one at 0, 512 frames long
        std::uint32_t owed;
        std::uint64_t unfilled;
    };
    const Jump jumps[] = {
        {"the next cycle", 512, 0, 0},
        {"half a second: filled", 512 + 24000, 8000, 0},
        {"five seconds, a stopped process: counted", 512 + 240000, 0, 80000},
        {"a minute exactly", 512 + 2880000, 0, 960000},
        {"past a minute: a clock that jumped", 512 + 2880001, 0, 0},
    };
    for (const Jump& jump : jumps) {
        SCOPED_TRACE(jump.name);
        SkippedCycles skipped(TAP_RATE);
        skipped.owedBefore(at(0));
        EXPECT_EQ(skipped.owedBefore(at(jump.position)), jump.owed);
        EXPECT_EQ(skipped.unfilled(), jump.unfilled);
        skipped.owedBefore(at(jump.position + 512));
        EXPECT_EQ(skipped.unfilled(), 0u) << "said once";
    }
}

}  // namespace
}  // namespace zentavo::pipewire
