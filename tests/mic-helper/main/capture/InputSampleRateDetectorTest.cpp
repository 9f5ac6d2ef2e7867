/*
 * Feeds a rate detector made-up frame counts and nanosecond times, so each measured rate is exact
 * and no audio or real clock is needed. The detector keeps its window, its candidate rate and its
 * current rate between calls, so the order of the calls is part of each test. The first positive
 * count opens a window, later ones add up until 100 ms have passed, and a rate is reported only
 * once a second window agrees with the first.
 */
#include "InputSampleRateDetector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace zentavo::mic {
namespace {

constexpr std::uint64_t MS = 1000000;
// Far enough from zero that a test can step 300 ms back without the unsigned time wrapping.
constexpr std::uint64_t T0 = 5'000'000'000;

// Opens the window at T0, then closes one 100 ms window per measured rate, with exactly
// rate / 10 frames in each. Returns what each window close reported.
std::vector<std::optional<double>> feedWindows(InputSampleRateDetector& detector, const std::vector<double>& rates) {
    // The opening call's single frame is not counted, so it does not distort the first window.
    EXPECT_EQ(detector.observe(1, T0), std::nullopt);
    std::vector<std::optional<double>> reports;
    std::uint64_t now = T0;
    for (const double rate : rates) {
        now += 100 * MS;
        reports.push_back(detector.observe(static_cast<std::int64_t>(std::llround(rate / 10.0)), now));
    }
    return reports;
}

TEST(InputSampleRateDetector, WindowsOpenOnTheFirstFramesAndCloseAtExactlyOneHundredMilliseconds) {
    InputSampleRateDetector detector(48000);
    // Counts of zero or less open no window; had one opened at T0, the 9999 frames below would be
    // counted in it.
    EXPECT_EQ(detector.observe(0, T0), std::nullopt);
    EXPECT_EQ(detector.observe(-5, T0), std::nullopt);
    // These frames open the window at T0 + 1 ms and are not counted.
    EXPECT_EQ(detector.observe(9999, T0 + MS), std::nullopt);
    // One nanosecond short of 100 ms, so the window stays open and keeps these frames.
    EXPECT_EQ(detector.observe(2205, T0 + MS + 99999999), std::nullopt);
    // 2205 + 2205 frames over exactly 100 ms: 44100 Hz, a first observation only.
    EXPECT_EQ(detector.observe(2205, T0 + MS + 100000000), std::nullopt);
    EXPECT_EQ(detector.observe(4410, T0 + MS + 200000000), 44100.0);
    EXPECT_EQ(detector.getCurrentRate(), 44100.0);
}

TEST(InputSampleRateDetector, ConfirmsAChangeAtTheSecondAgreeingWindowOfTenMillisecondBuffers) {
    InputSampleRateDetector detector(48000);
    std::vector<std::optional<double>> reports;
    // Buffer 0 only opens the window. Buffers 1 to 10 bring 4410 frames in 100 ms, which is 44100
    // Hz, and buffers 11 to 20 confirm it.
    for (int buffer = 0; buffer <= 20; ++buffer) reports.push_back(detector.observe(441, T0 + buffer * 10 * MS));
    for (int buffer = 0; buffer < 20; ++buffer) EXPECT_EQ(reports[buffer], std::nullopt) << buffer;
    EXPECT_EQ(reports[20], 44100.0);

    InputSampleRateDetector steady(48000);
    for (int buffer = 0; buffer <= 100; ++buffer) EXPECT_EQ(steady.observe(480, T0 + buffer * 10 * MS), std::nullopt);
}

TEST(InputSampleRateDetector, WindowSequences) {
    const std::optional<double> none;
    struct Case {
        const char* name;
        double initialRate;
        std::vector<double> windows;
        std::vector<std::optional<double>> reports;
    };
    // Snapping picks the nearest standard rate, then the error is taken relative to that rate.
    // 28000 lies 4000 from both 24000 and 32000, goes to the lower and is 16.7% off, so it is
    // rejected; 30000 is 6.25% off 32000 and passes.
    const std::vector<Case> cases = {
        {"a window at the current rate cancels a candidate", 48000, {44100, 48000, 44100, 44100}, {none, none, none, 44100.0}},
        {"another far rate restarts the candidate", 48000, {44100, 96000, 44100, 44100}, {none, none, none, 44100.0}},
        {"a rejected window leaves the candidate alone", 48000, {44100, 60000, 44100}, {none, none, 44100.0}},
        {"28000 snaps to 24000 and is rejected", 48000, {28000, 28000, 28000}, {none, none, none}},
        {"30000 snaps to 32000 and is accepted", 48000, {30000, 30000}, {none, 32000.0}},
        {"a tie goes to the lower rate", 48000, {46050, 46050}, {none, 44100.0}},
        {"22050 is reported as 24000", 22050, {22050, 22050}, {none, 24000.0}},
        {"a current rate of 0 settles on the measured rate", 0, {48000, 48000}, {none, 48000.0}},
        {"a negative current rate is corrected like 0", -48000, {48000, 48000}, {none, 48000.0}},
        {"the detector keeps measuring after a change", 48000, {44100, 44100, 48000, 48000}, {none, 44100.0, none, 48000.0}},
    };
    for (const Case& c : cases) {
        InputSampleRateDetector detector(c.initialRate);
        EXPECT_EQ(feedWindows(detector, c.windows), c.reports) << c.name;
    }

    // An observation error of exactly 12% (53760 against 48000) counts; just above it does not.
    InputSampleRateDetector edge(8000);
    EXPECT_EQ(feedWindows(edge, {53760, 53760}), (std::vector<std::optional<double>>{none, 48000.0}));
    // A full second per window lets 53761 Hz be fed as a whole number of frames; a tenth of it
    // would have to be rounded.
    InputSampleRateDetector beyond(8000);
    EXPECT_EQ(beyond.observe(1, T0), none);
    EXPECT_EQ(beyond.observe(53761, T0 + 1000 * MS), none);
    EXPECT_EQ(beyond.observe(53761, T0 + 2000 * MS), none);
    EXPECT_EQ(beyond.getCurrentRate(), 8000.0);
}

TEST(InputSampleRateDetector, AReadingBeforeTheWindowStartRestartsTheWindowThere) {
    InputSampleRateDetector detector(48000);
    EXPECT_EQ(detector.observe(480, T0), std::nullopt);
    // These frames must go with the abandoned window: carried over, they would make the next one
    // measure 88200 Hz, and the last call would confirm nothing.
    EXPECT_EQ(detector.observe(4410, T0 + 50 * MS), std::nullopt);
    EXPECT_EQ(detector.observe(480, T0 - 300 * MS), std::nullopt);  // the clock went back: restart
    // Windows from the new start measure 44100 twice.
    EXPECT_EQ(detector.observe(4410, T0 - 200 * MS), std::nullopt);
    EXPECT_EQ(detector.observe(4410, T0 - 100 * MS), 44100.0);
}

TEST(InputSampleRateDetector, HugeFrameCountsSaturateInsteadOfOverflowing) {
    InputSampleRateDetector detector(48000);
    EXPECT_EQ(detector.observe(1, T0), std::nullopt);
    // Only 1 ms in, so the window stays open and the next count is added to a sum already at the
    // signed maximum.
    EXPECT_EQ(detector.observe(INT64_MAX, T0 + MS), std::nullopt);
    EXPECT_EQ(detector.observe(INT64_MAX, T0 + 200 * MS), std::nullopt);  // an implausible window
    EXPECT_EQ(detector.getCurrentRate(), 48000.0);
}

}  // namespace
}  // namespace zentavo::mic
