#include "MonoResampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace zentavo::mic {
namespace {

using Samples = std::vector<float>;

Samples run(MonoResampler& resampler, const Samples& block) {
    Samples output;
    const std::size_t appended = resampler.process(block.data(), static_cast<std::int64_t>(block.size()), output);
    EXPECT_EQ(appended, output.size());
    return output;
}

Samples ramp(std::size_t count, float start = 0.01f, float step = 0.003f) {
    Samples samples(count);
    for (std::size_t i = 0; i < count; ++i) samples[i] = start + step * static_cast<float>(i % 300);
    return samples;
}

// A sine of `frequency` Hz at `rate` Hz, amplitude 1, `count` samples from sample `start` on.
Samples tone(double frequency, double rate, std::size_t count, std::size_t start = 0) {
    Samples samples(count);
    for (std::size_t n = 0; n < count; ++n) {
        samples[n] = static_cast<float>(std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(start + n) / rate));
    }
    return samples;
}

// Amplitude of the `frequency` component of a 16 kHz signal (Goertzel).
double amplitudeAt(const Samples& samples, double frequency) {
    const double coefficient = 2.0 * std::cos(2.0 * std::numbers::pi * frequency / 16000.0);
    double s1 = 0.0, s2 = 0.0;
    for (const float x : samples) {
        const double s0 = x + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return 2.0 * std::sqrt(std::max(s1 * s1 + s2 * s2 - coefficient * s1 * s2, 0.0)) / static_cast<double>(samples.size());
}

TEST(MonoResampler, ChannelsAreAveragedAndPartialFramesIgnored) {
    for (const std::int64_t channels : {0, -2, 1}) {
        MonoResampler mono(16000, channels);
        EXPECT_EQ(run(mono, {0.5f, 0.25f, -1.0f}), (Samples{0.0f, 0.5f, 0.25f})) << channels;
    }
    MonoResampler stereo(16000, 2);
    EXPECT_EQ(run(stereo, {0.5f, -0.25f, 1.0f, 1.0f, 7.0f}), (Samples{0.0f, 0.125f}));  // 7.0 is a partial frame
    MonoResampler three(16000, 3);
    EXPECT_EQ(run(three, {1.0f, 2.0f, 4.0f, 0.0f, 0.0f, 0.0f}), (Samples{0.0f, 7.0f / 3.0f}));
}

TEST(MonoResampler, BlocksWithoutAWholeFrameChangeNothing) {
    MonoResampler resampler(16000, 2);
    EXPECT_EQ(run(resampler, {0.5f, 0.5f}), (Samples{0.0f}));
    EXPECT_TRUE(run(resampler, {0.9f}).empty());
    EXPECT_TRUE(run(resampler, {}).empty());
    Samples untouched = {7.0f};
    EXPECT_EQ(resampler.process(nullptr, -4, untouched), 0u);
    EXPECT_EQ(untouched, Samples{7.0f}) << "output is appended to, never cleared";
    EXPECT_EQ(run(resampler, {0.25f, 0.25f}), (Samples{0.5f}));  // still one sample behind
}

TEST(MonoResampler, OutputAtEachStandardRate) {
    const float a = 0.5f, b = -0.25f, c = 0.125f, d = 1.0f, e = -1.0f;
    MonoResampler same(16000, 1);
    EXPECT_EQ(run(same, {a, b, c}), (Samples{0.0f, a, b}));
    EXPECT_EQ(run(same, {d, e}), (Samples{c, d}));

    MonoResampler up(8000, 1);
    EXPECT_EQ(run(up, {a, b}), (Samples{0.0f, a * 0.5f, a, a + (b - a) * 0.5f}));

    MonoResampler fromThirtyTwo(32000, 1);  // a step of exactly 2: read without the moving average
    EXPECT_EQ(run(fromThirtyTwo, {a, b, c, d}), (Samples{0.0f, b}));

    MonoResampler from48(48000, 1);
    const Samples out1 = run(from48, ramp(480)), out2 = run(from48, ramp(480, -0.2f));
    ASSERT_EQ(out1.size(), 160u);
    ASSERT_EQ(out2.size(), 160u);
    EXPECT_EQ(out1[0], 0.0f);
    // Every third input sample, through the moving average: (x[n] + x[n-1] + x[n-2]) / 3.
    const Samples second = ramp(480, -0.2f);
    EXPECT_EQ(out2[1], ((second[2] + second[1]) + second[0]) / 3.0f);

    MonoResampler from441(44100, 1);
    for (int block = 0; block < 50; ++block) ASSERT_EQ(run(from441, ramp(441)).size(), 160u) << block;

    MonoResampler from96(96000, 1);
    EXPECT_EQ(run(from96, {a, b, c, d}).size(), 1u);
    EXPECT_EQ(run(from96, {a, b, c, d}).size(), 1u);
    EXPECT_EQ(run(from96, {a, b, c, d}).size(), 0u);
    EXPECT_EQ(run(from96, {a, b, c, d}).size(), 1u);
}

TEST(MonoResampler, AboveThirtyTwoKilohertzTheMovingAverageKeepsLowTonesAndDampsWhatWouldAlias) {
    // At 48 kHz a 1 kHz tone passes almost whole (the average's gain there is 0.994), while a
    // 15 kHz tone, which would fold onto 1 kHz at 16 kHz, is damped to a twelfth of its size.
    const std::vector<std::pair<double, std::pair<double, double>>> cases = {
        {1000.0, {0.97, 1.0}},
        {15000.0, {0.0, 0.1}},
    };
    for (const auto& [frequency, range] : cases) {
        MonoResampler resampler(48000, 1);
        Samples output;
        for (std::size_t block = 0; block < 100; ++block) {
            const Samples input = tone(frequency, 48000, 480, block * 480);
            resampler.process(input.data(), 480, output);
        }
        const Samples settled(output.begin() + 160, output.end());
        const double amplitude = amplitudeAt(settled, 1000.0);
        EXPECT_GE(amplitude, range.first) << frequency << " Hz";
        EXPECT_LE(amplitude, range.second) << frequency << " Hz";
    }
    // At 32 kHz nothing is averaged: the same 15 kHz tone folds onto 1 kHz at nearly full size.
    MonoResampler unfiltered(32000, 1);
    Samples output;
    for (std::size_t block = 0; block < 100; ++block) {
        const Samples input = tone(15000.0, 32000, 320, block * 320);
        unfiltered.process(input.data(), 320, output);
    }
    EXPECT_GT(amplitudeAt(Samples(output.begin() + 160, output.end()), 1000.0), 0.9);
}

TEST(MonoResampler, BlocksJoinSeamlessly) {
    // However a stream is cut into blocks, the output is the same stream.
    const Samples stream = ramp(4410 * 2, -0.3f, 0.0021f);
    for (const double rate : {8000.0, 16000.0, 32000.0, 44100.0, 48000.0, 96000.0}) {
        for (const std::int64_t channels : {1, 2}) {
            Samples interleaved;
            for (const float s : stream) {
                for (std::int64_t c = 0; c < channels; ++c) interleaved.push_back(s);
            }
            MonoResampler whole(rate, channels), pieces(rate, channels);
            const Samples expected = run(whole, interleaved);
            Samples joined;
            std::size_t offset = 0;
            for (std::size_t length = 1; offset < interleaved.size(); length = length * 3 % 997 + 1) {
                const std::size_t take = std::min(length * static_cast<std::size_t>(channels), interleaved.size() - offset);
                pieces.process(interleaved.data() + offset, static_cast<std::int64_t>(take), joined);
                offset += take;
            }
            ASSERT_EQ(joined.size(), expected.size()) << rate << " Hz, " << channels << " ch";
            for (std::size_t i = 0; i < joined.size(); ++i) ASSERT_NEAR(joined[i], expected[i], 1e-5) << rate << " Hz at " << i;
            EXPECT_NEAR(static_cast<double>(expected.size()), stream.size() * 16000.0 / rate, 2.0) << rate;
        }
    }
}

TEST(MonoResampler, SaysWhereInTheNextBlockItsNextOutputLies) {
    // A signal whose value is its frame's index: an output sample reads the index it stands for,
    // which the resampler must have said beforehand (the smoothing above 32 kHz turns a ramp
    // into the same ramp one frame later, and the offsets say so).
    for (const double rate : {16000.0, 44100.0, 48000.0, 96000.0}) {
        MonoResampler resampler(rate, 1);
        std::size_t start = 0;
        for (const std::size_t length : {441u, 480u, 1000u, 7u, 512u}) {
            Samples block(length);
            for (std::size_t i = 0; i < length; ++i) block[i] = static_cast<float>(start + i);
            const double predicted = static_cast<double>(start) + resampler.nextOutputFrame();
            const Samples output = run(resampler, block);
            start += length;
            if (output.empty() || predicted < 2.0) continue;  // the restart's zeros stand for nothing
            EXPECT_NEAR(output.front(), predicted, 1e-3) << rate << " Hz, block of " << length;
        }
    }
}

TEST(MonoResampler, RateChangesRestartTheStateOnlyWhenTheRateDiffers) {
    MonoResampler resampler(48000, 1);
    run(resampler, ramp(100));
    resampler.updateSourceRate(48000);
    EXPECT_NE(run(resampler, ramp(3, 0.5f))[0], 0.0f) << "same rate: the history stays";
    resampler.updateSourceRate(44100);
    EXPECT_EQ(run(resampler, ramp(30, 0.5f))[0], 0.0f) << "new rate: the first output is 0";
}

TEST(MonoResampler, RatesOutsideTheDesignGiveNothingUntilAValidRateArrives) {
    for (const double rate : {0.0, -48000.0, std::nan(""), std::numeric_limits<double>::infinity(), 999.0, 1e-300}) {
        MonoResampler resampler(rate, 1);
        EXPECT_TRUE(run(resampler, ramp(480)).empty()) << rate;
        resampler.updateSourceRate(16000);
        EXPECT_EQ(run(resampler, {0.5f, 0.25f}), (Samples{0.0f, 0.5f})) << rate;
    }
}

}  // namespace
}  // namespace zentavo::mic
