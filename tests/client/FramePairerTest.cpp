// The frame pairer and the capture's clock mapping in process, fed by hand: streams whose times
// say where their audio was, and what reaches the filter.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "CaptureClock.h"
#include "zentavo/client/FramePairer.h"

namespace zentavo::testing {
namespace {

using client::Frame;
using client::FRAME_SAMPLES;
using client::FramePair;
using client::FramePairer;

constexpr std::uint64_t NS_PER_SAMPLE = 62500;
constexpr std::uint64_t FRAME_NS = 10'000'000;
constexpr std::uint64_t T0 = 5'000'000'000'000;  // some time after boot

// A sound with one sharp click a second, the first `at` samples into it.
std::vector<float> clicks(std::size_t length, std::size_t at) {
    std::vector<float> signal(length, 0.0f);
    for (std::size_t n = at; n < length; n += 16000) signal[n] = 1.0f;
    return signal;
}

Frame frameOf(const std::vector<float>& signal, std::size_t index) {
    Frame frame{};
    std::copy_n(signal.begin() + static_cast<std::ptrdiff_t>(index * FRAME_SAMPLES), FRAME_SAMPLES, frame.begin());
    return frame;
}

struct Paired {
    std::vector<float> far;
    std::vector<float> near;
    std::vector<FramePair> pairs;
};

void collect(FramePairer& pairer, Paired& out) {
    while (std::optional<FramePair> pair = pairer.nextPair()) {
        out.far.insert(out.far.end(), pair->farEnd.begin(), pair->farEnd.end());
        out.near.insert(out.near.end(), pair->nearEnd.begin(), pair->nearEnd.end());
        out.pairs.push_back(*pair);
    }
}

std::ptrdiff_t firstClick(const std::vector<float>& signal) {
    const auto found = std::find_if(signal.begin(), signal.end(), [](float sample) { return sample > 0.5f; });
    return found == signal.end() ? -1 : found - signal.begin();
}

// A microphone path whose far end is stamped `farLateNs` after the moment its echo is heard
// (the echo itself comes at the same moment as the sound plays, as a device's unseen latency
// makes it look), the far end arriving `arrivalFrames` frames after the microphone.
Paired pairPath(const client::PairerOptions& options, std::int64_t farLateNs, std::size_t arrivalFrames, std::size_t frames = 200) {
    const std::vector<float> played = clicks(frames * FRAME_SAMPLES, 4000);
    FramePairer pairer = FramePairer::create(options).value();
    Paired out;
    for (std::size_t i = 0; i < frames + arrivalFrames; ++i) {
        if (i < frames) pairer.pushNearEnd(frameOf(played, i), T0 + i * FRAME_NS);
        if (i >= arrivalFrames && i - arrivalFrames < frames) {
            const std::size_t f = i - arrivalFrames;
            pairer.pushFarEnd(frameOf(played, f), T0 + f * FRAME_NS + static_cast<std::uint64_t>(farLateNs));
        }
        collect(pairer, out);
    }
    return out;
}

TEST(FramePairer, HoldsTheFarEndFirstWhenItsTimesComeThreeMillisecondsAfterItsEcho) {
    // Without the pairer's lead the filter would get each click 3 ms after its echo: echo it
    // cannot cancel. The default lead puts the far end 2 ms ahead.
    const Paired paired = pairPath({}, 3'000'000, 3);
    ASSERT_EQ(paired.pairs.size(), 200u - 1) << "the last near frame waits for far end that never comes";
    const std::ptrdiff_t far = firstClick(paired.far), near = firstClick(paired.near);
    ASSERT_GE(far, 0);
    ASSERT_GE(near, 0);
    EXPECT_EQ(near - far, 32) << "the far end 2 ms (32 samples) before its echo";
    for (const FramePair& pair : paired.pairs) EXPECT_EQ(pair.offsetNanoseconds, 5'000'000);
    // The far end's first sample is stamped 3 ms after the microphone's, before the 5 ms the
    // first pair asks for: nothing of it is missing.
    EXPECT_EQ(paired.pairs.front().farSamplesFilled, 0u);
}

TEST(FramePairer, TheLeadSetsWhereTheFarEndFallsAgainstItsEcho) {
    struct Case {
        std::int64_t leadUs;
        std::int64_t farLateNs;
        std::ptrdiff_t echoAfterFar;  // samples from the far end's click to its echo's
    };
    const std::vector<Case> cases = {
        {0, 3'000'000, -48},  // no lead: the far end comes after its echo
        {3000, 3'000'000, 0},
        {5000, 3'000'000, 32},
        {10000, 3'000'000, 112},
        {5000, 0, 80},
        {5000, -20'000'000, 400},  // far end stamped early: the echo comes later still
    };
    for (const Case& c : cases) {
        client::PairerOptions options;
        options.farLead = std::chrono::microseconds(c.leadUs);
        const Paired paired = pairPath(options, c.farLateNs, 2);
        EXPECT_EQ(firstClick(paired.near) - firstClick(paired.far), c.echoAfterFar) << c.leadUs << " us lead, far " << c.farLateNs;
        EXPECT_EQ(paired.pairs.back().offsetNanoseconds, c.leadUs * 1000);
    }
}

TEST(FramePairer, NearFramesWaitForTheirFarEndThenPairInOrder) {
    FramePairer pairer = FramePairer::create().value();
    const std::vector<float> played = clicks(20 * FRAME_SAMPLES, 1000);
    for (std::size_t i = 0; i < 10; ++i) pairer.pushNearEnd(frameOf(played, i), T0 + i * FRAME_NS);
    EXPECT_FALSE(pairer.nextPair()) << "no far end yet, and held for less than the hold";
    EXPECT_EQ(pairer.counts().nearFramesHeld, 10u);
    for (std::size_t i = 0; i < 12; ++i) pairer.pushFarEnd(frameOf(played, i), T0 + i * FRAME_NS);
    Paired out;
    collect(pairer, out);
    ASSERT_EQ(out.pairs.size(), 10u);
    for (std::size_t i = 0; i < out.pairs.size(); ++i) EXPECT_EQ(out.pairs[i].nearNanoseconds, T0 + i * FRAME_NS);
    EXPECT_EQ(pairer.counts().farSamplesFilled, 0u);
    EXPECT_EQ(pairer.counts().farSamplesDropped, 0u);
    EXPECT_EQ(pairer.counts().nearFramesHeld, 0u);
}

TEST(FramePairer, MissingFarEndIsFilledAndUnwantedFarEndDroppedAndCounted) {
    struct Case {
        const char* what;
        std::int64_t farJumpNs;  // added to the far end's times from frame 50 on
        std::uint64_t filled;
        std::uint64_t dropped;
    };
    const std::vector<Case> cases = {
        {"the capture dropped 100 ms", 100'000'000, 1600, 0},
        {"a 0.5 ms jitter is no gap", 500'000, 0, 0},
        {"the far end's times step back 2 ms", -2'000'000, 0, 32},
    };
    for (const Case& c : cases) {
        FramePairer pairer = FramePairer::create().value();
        const std::vector<float> played(300 * FRAME_SAMPLES, 0.1f);
        Paired out;
        for (std::size_t i = 0; i < 300; ++i) {
            pairer.pushNearEnd(frameOf(played, i), T0 + i * FRAME_NS);
            const std::int64_t jump = i >= 50 ? c.farJumpNs : 0;
            pairer.pushFarEnd(frameOf(played, i), T0 + i * FRAME_NS + static_cast<std::uint64_t>(jump));
            collect(pairer, out);
        }
        EXPECT_EQ(pairer.counts().farSamplesFilled, c.filled) << c.what;
        EXPECT_EQ(pairer.counts().farSamplesDropped, c.dropped) << c.what;
        EXPECT_GT(out.pairs.size(), 280u) << c.what;
    }
}

TEST(FramePairer, AStalledCaptureHoldsTheMicrophoneNoLongerThanTheHold) {
    client::PairerOptions options;
    options.maxNearHold = std::chrono::milliseconds(100);
    FramePairer pairer = FramePairer::create(options).value();
    const Frame talk = [] {
        Frame frame{};
        frame.fill(0.2f);
        return frame;
    }();
    Paired out;
    for (std::size_t i = 0; i < 50; ++i) {
        pairer.pushNearEnd(talk, T0 + i * FRAME_NS);
        collect(pairer, out);
    }
    // Held 100 ms by the microphone's own times, then paired with silence.
    EXPECT_EQ(out.pairs.size(), 40u);
    EXPECT_EQ(pairer.counts().nearFramesHeld, 10u);
    EXPECT_EQ(pairer.counts().farSamplesFilled, 40u * FRAME_SAMPLES);
    for (const FramePair& pair : out.pairs) EXPECT_EQ(pair.nearEnd, talk);
}

TEST(FramePairer, JitterInTheMicrophonesTimesNeverCutsTheFarEnd) {
    FramePairer pairer = FramePairer::create().value();
    std::vector<float> played(100 * FRAME_SAMPLES);
    for (std::size_t n = 0; n < played.size(); ++n) played[n] = static_cast<float>(n);
    Paired out;
    for (std::size_t i = 0; i < 100; ++i) {
        const std::uint64_t jitter = (i % 3) * 300'000;  // up to 0.6 ms late
        pairer.pushNearEnd(frameOf(played, i), T0 + i * FRAME_NS + jitter);
        pairer.pushFarEnd(frameOf(played, i), T0 + i * FRAME_NS);
        collect(pairer, out);
    }
    ASSERT_GT(out.far.size(), FRAME_SAMPLES * 90);
    for (std::size_t n = 1; n < out.far.size(); ++n) ASSERT_EQ(out.far[n], out.far[n - 1] + 1.0f) << "at " << n;
    EXPECT_EQ(pairer.counts().realignments, 0u);
}

TEST(FramePairer, FarTimesThatJumpAnywhereNeverTakeMemoryOrBreakIt) {
    FramePairer pairer = FramePairer::create().value();
    const Frame frame{};
    for (const std::uint64_t time : {T0, UINT64_MAX - 5, std::uint64_t{0}, T0 + (std::uint64_t{1} << 62), T0, T0 + 3 * FRAME_NS}) {
        pairer.pushFarEnd(frame, time);
        pairer.pushNearEnd(frame, time);
        while (pairer.nextPair()) {
        }
    }
    EXPECT_GE(pairer.counts().realignments, 3u);
    EXPECT_LE(pairer.counts().nearFramesHeld, 1u);
}

TEST(FramePairer, OptionsOutOfRangeAreMisuse) {
    const std::vector<client::PairerOptions> wrong = {
        {std::chrono::microseconds(-1), std::chrono::milliseconds(200), std::chrono::milliseconds(2000)},
        {std::chrono::microseconds(100001), std::chrono::milliseconds(200), std::chrono::milliseconds(2000)},
        {std::chrono::microseconds(5000), std::chrono::milliseconds(9), std::chrono::milliseconds(2000)},
        {std::chrono::microseconds(5000), std::chrono::milliseconds(2001), std::chrono::milliseconds(4000)},
        {std::chrono::microseconds(5000), std::chrono::milliseconds(200), std::chrono::milliseconds(199)},
        {std::chrono::microseconds(5000), std::chrono::milliseconds(200), std::chrono::milliseconds(10001)},
    };
    for (const client::PairerOptions& options : wrong) {
        const client::Result<FramePairer> made = FramePairer::create(options);
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().kind, client::Error::Kind::Misuse) << made.error().message;
    }
}

TEST(CaptureClock, FrameTimesFollowTheNewestLineAndALineAfterADropStartsAnew) {
    client::CaptureClock clock;
    EXPECT_FALSE(clock.timeOf(0)) << "no line yet";
    clock.note(0, T0);
    clock.note(16000, T0 + 1'000'040'000);  // a device clock a little slow
    struct Case {
        std::uint64_t sample;
        std::uint64_t nanoseconds;
    };
    for (const Case& c : std::vector<Case>{{0, T0}, {160, T0 + FRAME_NS}, {15999, T0 + 15999 * NS_PER_SAMPLE},
                                           {16000, T0 + 1'000'040'000}, {16160, T0 + 1'000'040'000 + FRAME_NS}}) {
        EXPECT_EQ(clock.timeOf(c.sample), c.nanoseconds) << c.sample;
    }
    // The capture dropped 3 s: the next sample was captured 3 s later than the count says.
    clock.note(20000, T0 + 1'250'040'000 + 3'000'000'000);
    EXPECT_EQ(clock.timeOf(20160), T0 + 1'250'040'000 + 3'000'000'000 + FRAME_NS);
    EXPECT_EQ(clock.linesNoted(), 3u);
}

TEST(CaptureClock, SamplesBeforeTheFirstLineCountBackAndTimesNeverWrap) {
    client::CaptureClock clock;
    clock.note(320, T0);
    EXPECT_EQ(clock.timeOf(0), T0 - 320 * NS_PER_SAMPLE);
    client::CaptureClock early;
    early.note(1000, 10 * NS_PER_SAMPLE);
    EXPECT_FALSE(early.timeOf(0)) << "before the clock's zero";
    client::CaptureClock late;
    late.note(0, UINT64_MAX - 100);
    EXPECT_FALSE(late.timeOf(160)) << "past the clock's end";
}

}  // namespace
}  // namespace zentavo::testing
