// The duplex profile's clock-drift compensator and its parts: the fractional delay line, the
// echo-lag estimator, the drift tracker, and the whole on a far end whose echo drifts.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <optional>
#include <random>
#include <vector>

#include "ClockDriftCompensator.h"
#include "ClockDriftTracker.h"
#include "EchoLagEstimator.h"
#include "FractionalDelayLine.h"

namespace zentavo::aec {
namespace {

constexpr double RATE = 16000.0;

std::vector<float> noise(std::size_t samples, std::uint32_t seed, float level = 0.1f) {
    std::mt19937 random(seed);
    std::normal_distribution<float> white(0.0f, level);
    std::vector<float> out(samples);
    for (float& sample : out) sample = white(random);
    return out;
}

TEST(FractionalDelayLine, DelaysATonePreciselyByAnyAmount) {
    struct Case {
        double delay;
        double hertz;
    };
    const Case cases[] = {{0.0, 1000.0}, {0.25, 1000.0}, {0.5, 5000.0}, {10.75, 300.0}, {333.3, 6500.0}, {11999.9, 2000.0}};
    for (const Case& c : cases) {
        FractionalDelayLine line;
        const double w = 2.0 * std::numbers::pi * c.hertz / RATE;
        double error = 0.0, energy = 0.0;
        for (int n = 0; n < 16000; ++n) {
            const float out = line.process(static_cast<float>(std::sin(w * n)), c.delay);
            const double expected = std::sin(w * (n - c.delay - FractionalDelayLine::HALF_TAPS));
            if (n < c.delay + 64) continue;  // until the tone has filled the taps
            error += (out - expected) * (out - expected);
            energy += expected * expected;
        }
        EXPECT_LT(10.0 * std::log10(error / energy), -50.0) << c.delay << " samples, " << c.hertz << " Hz";
    }
}

TEST(FractionalDelayLine, ClampsTheDelayToItsRange) {
    FractionalDelayLine longest, beyond, none, negative;
    const std::vector<float> input = noise(20000, 3);
    for (const float sample : input) {
        EXPECT_EQ(longest.process(sample, FractionalDelayLine::MAX_DELAY_SAMPLES), beyond.process(sample, 1e9));
        EXPECT_EQ(none.process(sample, 0.0), negative.process(sample, -5.0));
    }
}

// The far end, and the microphone hearing it `lag` samples later at half the level.
void feed(EchoLagEstimator& estimator, const std::vector<float>& far, std::size_t lag, float echoGain, std::uint32_t nearSeed) {
    const std::vector<float> talk = noise(far.size(), nearSeed, 0.01f);
    std::vector<float> near(far.size());
    for (std::size_t n = 0; n < far.size(); ++n) near[n] = (n >= lag ? echoGain * far[n - lag] : 0.0f) + talk[n];
    estimator.addFarEnd(far);
    estimator.addNearEnd(near);
}

TEST(EchoLagEstimator, FindsTheEchosLagOrSaysThereIsNone) {
    struct Case {
        std::size_t lag;
        float farLevel, echoGain;
        std::optional<double> expected;
    };
    const Case cases[] = {
        {960, 0.1f, 0.5f, 960.0},
        {17, 0.1f, 0.5f, 17.0},
        {8000, 0.1f, 0.5f, 8000.0},
        {960, 0.0f, 0.5f, std::nullopt},    // the far end silent
        {960, 0.1f, 0.0f, std::nullopt},    // no echo, only the near end's noise
        {0, 0.1f, 0.5f, std::nullopt},      // a peak at the range's edge is not trusted
    };
    for (const Case& c : cases) {
        EchoLagEstimator estimator;
        feed(estimator, noise(20000, 5, c.farLevel), c.lag, c.echoGain, 9);
        const std::optional<double> lag = estimator.estimate();
        ASSERT_EQ(lag.has_value(), c.expected.has_value()) << c.lag << " " << c.farLevel << " " << c.echoGain;
        if (lag) {
            EXPECT_NEAR(*lag, *c.expected, 0.1) << c.lag;
        }
    }
}

TEST(EchoLagEstimator, MeasuresFromTheFirstWindowAndWaitsForTheFarEnd) {
    EchoLagEstimator estimator;
    feed(estimator, noise(EchoLagEstimator::WINDOW_SAMPLES - 1, 5), 100, 0.5f, 9);
    EXPECT_FALSE(estimator.estimate()) << "less than a window";
    // One window with the echo in it is enough: the far end before its start is silence.
    EchoLagEstimator early;
    feed(early, noise(EchoLagEstimator::WINDOW_SAMPLES + 960, 5), 960, 0.5f, 9);
    ASSERT_TRUE(early.estimate());
    EXPECT_NEAR(*early.estimate(), 960.0, 0.1);
    // Far-end samples that have not arrived yet cannot be correlated either.
    EchoLagEstimator behind;
    const std::vector<float> far = noise(20000, 5);
    behind.addFarEnd(std::vector<float>(far.begin(), far.end() - 160));
    behind.addNearEnd(far);
    EXPECT_FALSE(behind.estimate());
}

TEST(ClockDriftTracker, FollowsTheLagsTrendThroughJumpsAndMisreadings) {
    struct Case {
        double ppm;
        double jumpAtSeconds;  // 0: none
        double jumpSamples;
        double misreadAtSeconds;  // 0: none
    };
    const Case cases[] = {
        {0.0, 0, 0, 0}, {20.0, 0, 0, 0}, {-50.0, 0, 0, 0}, {100.0, 0, 0, 0}, {-100.0, 0, 0, 0},
        {50.0, 30.0, 320.0, 0}, {-20.0, 20.0, -150.0, 0}, {100.0, 0, 0, 12.0},
    };
    for (const Case& c : cases) {
        ClockDriftTracker tracker;
        EXPECT_FALSE(tracker.rate());
        for (int i = 1; i <= 120; ++i) {
            const double t = 0.5 * i;
            double lag = 1000.0 + c.ppm * 1e-6 * RATE * t + (i % 2 ? 0.2 : -0.2);
            if (c.jumpAtSeconds > 0 && t >= c.jumpAtSeconds) lag += c.jumpSamples;
            if (c.misreadAtSeconds > 0 && t == c.misreadAtSeconds) lag = 8192.0;
            tracker.add(t, lag);
            if (t < 5.0) {
                EXPECT_FALSE(tracker.rate()) << "a rate from less than 5 s of lags, " << c.ppm << " ppm";
            }
        }
        ASSERT_TRUE(tracker.rate()) << c.ppm;
        EXPECT_NEAR(*tracker.rate() * 1e6, c.ppm, 1.0) << c.ppm << " ppm, jump at " << c.jumpAtSeconds;
        const double expectedLag = 1000.0 + c.ppm * 1e-6 * RATE * 60.0 + (c.jumpAtSeconds > 0 ? c.jumpSamples : 0.0);
        EXPECT_NEAR(*tracker.lagAt(60.0), expectedLag, 1.0) << c.ppm;
    }
}

TEST(ClockDriftCompensator, NeverDelaysTheFarEndPastItsEcho) {
    // The echo 60 ms late, then, from 20 s on, 20 ms late (the host's buffers shrank): the far
    // end's delay must follow it down, and soon, or the canceller sees no echo meanwhile.
    ClockDriftCompensator compensator;
    FractionalDelayLine room;
    const std::vector<float> far = noise(40 * 16000, 13);
    double lastDelay = 0.0, delaySoonAfter = 0.0;
    for (std::size_t start = 0; start + protocol::FRAME_SAMPLES <= far.size(); start += protocol::FRAME_SAMPLES) {
        protocol::Frame farFrame{}, nearFrame{};
        const double lag = start < 20 * 16000 ? 944.0 : 304.0;
        for (std::size_t n = 0; n < protocol::FRAME_SAMPLES; ++n) {
            farFrame[n] = far[start + n];
            nearFrame[n] = 0.5f * room.process(far[start + n], lag);
        }
        compensator.processFarEnd(farFrame);
        compensator.observeNearEnd(nearFrame);
        if (start == 19 * 16000) lastDelay = compensator.delaySamples();
        if (start == 21 * 16000 + 8000) delaySoonAfter = compensator.delaySamples();
    }
    EXPECT_GT(lastDelay, 700.0) << "the far end was placed at the first lags";
    EXPECT_LT(delaySoonAfter, 320.0 - 64.0) << "taken back within 1.5 s of the change";
    EXPECT_LT(compensator.delaySamples(), 320.0 - 64.0);
}

TEST(ClockDriftCompensator, PassesTheFarEndFromTheStartAndKeepsItsTimingBeforeAJump) {
    // The echo 60 ms late: the far end passes at its own timing until the lag is measured, then
    // jumps to a delay, and the timing before the jump is still given beside it until dropped.
    ClockDriftCompensator compensator;
    FractionalDelayLine room, ownTiming, jumped;
    const std::vector<float> far = noise(3 * 16000, 17);
    std::optional<double> jumpedDelay;
    for (std::size_t start = 0; start + protocol::FRAME_SAMPLES <= far.size(); start += protocol::FRAME_SAMPLES) {
        protocol::Frame farFrame{}, nearFrame{}, before{};
        for (std::size_t n = 0; n < protocol::FRAME_SAMPLES; ++n) {
            farFrame[n] = far[start + n];
            nearFrame[n] = 0.5f * room.process(far[start + n], 944.0);
        }
        const bool kept = compensator.previousTimingKept();
        const double delay = compensator.delaySamples();
        compensator.processFarEnd(farFrame, &before);
        for (std::size_t n = 0; n < protocol::FRAME_SAMPLES; ++n) {
            const float own = ownTiming.process(far[start + n], 0.0);
            const float late = jumped.process(far[start + n], delay);
            if (!jumpedDelay || kept) {
                ASSERT_FLOAT_EQ(jumpedDelay ? before[n] : farFrame[n], own) << "frame at sample " << start;
            }
            if (jumpedDelay) {
                ASSERT_FLOAT_EQ(farFrame[n], late) << "frame at sample " << start;
            }
        }
        compensator.observeNearEnd(nearFrame);
        if (!jumpedDelay && compensator.jumps() > 0) {
            jumpedDelay = compensator.delaySamples();
            EXPECT_TRUE(compensator.previousTimingKept());
            EXPECT_LT(start, 16000u) << "the far end's delay placed within a second";
        }
        if (start == 2 * 16000) compensator.dropPreviousTiming();
    }
    ASSERT_TRUE(jumpedDelay);
    // The room's line trails by its taps too: the echo is 960 samples late.
    EXPECT_NEAR(*jumpedDelay, 944.0 + FractionalDelayLine::HALF_TAPS - 128.0, 2.0) << "the echo left 8 ms behind the far end";
    EXPECT_EQ(compensator.jumps(), 1);
    EXPECT_FALSE(compensator.previousTimingKept());
}

TEST(ClockDriftCompensator, HoldsTheEchoStillAgainstTheFarEnd) {
    // A microphone whose clock is `ppm` off hears the far end 60 ms later, and that lag drifts.
    for (const double ppm : {80.0, -80.0}) {
        ClockDriftCompensator compensator;
        FractionalDelayLine room;
        const std::vector<float> far = noise(40 * 16000, 11);
        std::vector<float> compensated;
        double lag = 960.0 - FractionalDelayLine::HALF_TAPS;
        for (std::size_t start = 0; start + protocol::FRAME_SAMPLES <= far.size(); start += protocol::FRAME_SAMPLES) {
            protocol::Frame farFrame{}, nearFrame{};
            for (std::size_t n = 0; n < protocol::FRAME_SAMPLES; ++n) {
                farFrame[n] = far[start + n];
                nearFrame[n] = 0.5f * room.process(far[start + n], lag);
                lag += ppm * 1e-6;
            }
            compensator.processFarEnd(farFrame);
            compensator.observeNearEnd(nearFrame);
            compensated.insert(compensated.end(), farFrame.begin(), farFrame.end());
        }
        ASSERT_TRUE(compensator.driftPpm()) << ppm;
        EXPECT_NEAR(*compensator.driftPpm(), ppm, 2.0);
        // The echo's lag behind the far end the canceller sees: what is left of it once the far
        // end's own delay (and the interpolator's) is taken off. It must be positive and still.
        const double seen = lag + FractionalDelayLine::HALF_TAPS - compensator.delaySamples() - FractionalDelayLine::HALF_TAPS;
        EXPECT_GT(seen, 100.0) << ppm;
        EXPECT_LT(seen, 200.0) << ppm;
        EXPECT_EQ(compensated.size(), far.size() / protocol::FRAME_SAMPLES * protocol::FRAME_SAMPLES);
    }
}

}  // namespace
}  // namespace zentavo::aec
