/*
 * Checks the conversion of interleaved samples at some source rate to mono at 16 kHz. Each block
 * is averaged over its channels and then read at steps of rate / 16000, with the last samples and
 * the reading position carried into the next block. The output starts with a 0 and runs one input
 * sample behind, so position p reads input p - 1. At 48 kHz a three-point moving average comes
 * before the reading.
 */
#include "MonoResampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

namespace zentavo::mic {
namespace {

using Samples = std::vector<float>;

Samples run(MonoResampler& resampler, const Samples& block) {
    return resampler.process(block.data(), static_cast<std::int64_t>(block.size()));
}

// The values repeat every 300 samples, which keeps long ramps within a small range.
Samples ramp(std::size_t count, float start = 0.01f, float step = 0.003f) {
    Samples samples(count);
    for (std::size_t i = 0; i < count; ++i) samples[i] = start + step * static_cast<float>(i % 300);
    return samples;
}

// The three-point moving average, restarted from silence.
Samples movingAverage(const Samples& x) {
    Samples y(x.size());
    float s1 = 0.0f, s2 = 0.0f;
    for (std::size_t n = 0; n < x.size(); ++n) {
        // The order of the additions matters, as the results are compared with EXPECT_EQ and float
        // sums depend on it.
        y[n] = ((x[n] + s1) + s2) / 3.0f;
        s2 = s1;
        s1 = x[n];
    }
    return y;
}

TEST(MonoResampler, ChannelsAreAveragedAndPartialFramesIgnored) {
    // Counts of 0 and -2 behave like one channel.
    for (const std::int64_t channels : {0, -2, 1}) {
        MonoResampler mono(16000, channels);
        EXPECT_EQ(run(mono, {0.5f, 0.25f, -1.0f}), (Samples{0.0f, 0.5f, 0.25f})) << channels;
    }
    MonoResampler stereo(16000, 2);
    // The mean of the second frame, 1.0, is still held back as the newest sample.
    EXPECT_EQ(run(stereo, {0.5f, -0.25f, 1.0f, 1.0f, 7.0f}), (Samples{0.0f, 0.125f}));  // 7.0 is a partial frame
    MonoResampler three(16000, 3);
    EXPECT_EQ(run(three, {1.0f, 2.0f, 4.0f, 0.0f, 0.0f, 0.0f}), (Samples{0.0f, 7.0f / 3.0f}));
}

TEST(MonoResampler, BlocksWithoutAWholeFrameChangeNothing) {
    MonoResampler resampler(16000, 2);
    EXPECT_EQ(run(resampler, {0.5f, 0.5f}), (Samples{0.0f}));
    EXPECT_TRUE(run(resampler, {0.9f}).empty());
    EXPECT_TRUE(run(resampler, {}).empty());
    EXPECT_TRUE(resampler.process(nullptr, -4).empty());
    // The 0.5 is the first block's mean. The lone 0.9 in between was dropped, not kept as half of
    // the next frame.
    EXPECT_EQ(run(resampler, {0.25f, 0.25f}), (Samples{0.5f}));  // still one sample behind
}

TEST(MonoResampler, OutputAtEachStandardRate) {
    const float a = 0.5f, b = -0.25f, c = 0.125f, d = 1.0f, e = -1.0f;
    MonoResampler same(16000, 1);
    EXPECT_EQ(run(same, {a, b, c}), (Samples{0.0f, a, b}));
    EXPECT_EQ(run(same, {d, e}), (Samples{c, d}));

    MonoResampler up(8000, 1);
    // The step is 0.5, so positions 0, 0.5, 1 and 1.5 are read: the initial 0, halfway to a, a
    // itself, and halfway from a to b.
    EXPECT_EQ(run(up, {a, b}), (Samples{0.0f, a * 0.5f, a, a + (b - a) * 0.5f}));

    MonoResampler fromThirtyTwo(32000, 1);  // a step of exactly 2: read without the moving average
    EXPECT_EQ(run(fromThirtyTwo, {a, b, c, d}), (Samples{0.0f, b}));

    MonoResampler from48(48000, 1);
    const Samples first = ramp(480), second = ramp(480, -0.2f);
    // The average is taken over both blocks joined, since the second block's first values need the
    // end of the first.
    Samples both = first;
    both.insert(both.end(), second.begin(), second.end());
    const Samples averaged = movingAverage(both);
    const Samples out1 = run(from48, first), out2 = run(from48, second);
    ASSERT_EQ(out1.size(), 160u);
    ASSERT_EQ(out2.size(), 160u);
    EXPECT_EQ(out1[0], 0.0f);
    EXPECT_EQ(out2[0], averaged[479]) << "output 0 is the last averaged sample of the block before";
    for (std::size_t k = 1; k < 160; ++k) {
        // The step is 3: output 1 reads position 3, which is averaged[2], the mean of inputs 0 to
        // 2.
        EXPECT_EQ(out1[k], averaged[3 * k - 1]) << k;
        EXPECT_EQ(out2[k], averaged[480 + 3 * k - 1]) << k;
    }

    MonoResampler from441(44100, 1);
    // 441 samples are 10 ms, and 160 steps of 2.75625 cover them exactly, so the count must not
    // drift over the blocks.
    for (int block = 0; block < 50; ++block) ASSERT_EQ(run(from441, ramp(441)).size(), 160u) << block;

    MonoResampler from96(96000, 1);
    // The step is 6 and each block adds 4 positions. Outputs fall at 0, 6 and 12, so the third
    // block, with positions 8 to 11, gives none.
    EXPECT_EQ(run(from96, {a, b, c, d}).size(), 1u);
    EXPECT_EQ(run(from96, {a, b, c, d}).size(), 1u);
    EXPECT_EQ(run(from96, {a, b, c, d}).size(), 0u);
    EXPECT_EQ(run(from96, {a, b, c, d}).size(), 1u);
}

TEST(MonoResampler, BlocksJoinSeamlessly) {
    // However a stream is cut into blocks, the output is the same stream.
    const Samples stream = ramp(4410 * 2, -0.3f, 0.0021f);
    for (const double rate : {8000.0, 16000.0, 32000.0, 44100.0, 48000.0, 96000.0}) {
        for (const std::int64_t channels : {1, 2}) {
            Samples interleaved;
            for (const float s : stream) {
                // The same sample in every channel leaves the mean unchanged.
                for (std::int64_t c = 0; c < channels; ++c) interleaved.push_back(s);
            }
            MonoResampler whole(rate, channels), pieces(rate, channels);
            const Samples expected = run(whole, interleaved);
            Samples joined;
            std::size_t offset = 0;
            // Block lengths run 1, 4, 13, 40, 121, 364, 96 and so on, at most 997. They count
            // frames, so no cut falls inside one.
            for (std::size_t length = 1; offset < interleaved.size(); length = length * 3 % 997 + 1) {
                const std::size_t take = std::min(length * channels, interleaved.size() - offset);
                const Samples out = pieces.process(interleaved.data() + offset, static_cast<std::int64_t>(take));
                joined.insert(joined.end(), out.begin(), out.end());
                offset += take;
            }
            ASSERT_EQ(joined.size(), expected.size()) << rate << " Hz, " << channels << " ch";
            for (std::size_t i = 0; i < joined.size(); ++i) ASSERT_NEAR(joined[i], expected[i], 1e-5) << rate << " Hz at " << i;
            EXPECT_NEAR(static_cast<double>(expected.size()), stream.size() * 16000.0 / rate, 2.0) << rate;
        }
    }
}

TEST(MonoResampler, RateChangesRestartTheStateOnlyWhenTheRateDiffers) {
    MonoResampler resampler(48000, 1);
    run(resampler, ramp(100));
    resampler.updateSourceRate(48000);
    // After 100 samples the next output is due at position 102, the last of the three that this
    // block adds, so exactly one sample comes out.
    EXPECT_NE(run(resampler, ramp(3, 0.5f))[0], 0.0f) << "same rate: the history stays";
    resampler.updateSourceRate(44100);
    EXPECT_EQ(run(resampler, ramp(30, 0.5f))[0], 0.0f) << "new rate: the first output is 0";
}

TEST(MonoResampler, RatesOutsideTheDesignGiveNothingUntilAValidRateArrives) {
    for (const double rate : {0.0, -48000.0, std::nan(""), std::numeric_limits<double>::infinity(), 999.0, 1e-300}) {
        MonoResampler resampler(rate, 1);
        EXPECT_TRUE(run(resampler, ramp(480)).empty()) << rate;
        // The 480 samples fed at the refused rate leave no trace: the output starts with 0, as
        // from a new resampler.
        resampler.updateSourceRate(16000);
        EXPECT_EQ(run(resampler, {0.5f, 0.25f}), (Samples{0.0f, 0.5f})) << rate;
    }
}

}  // namespace
}  // namespace zentavo::mic
