// The capture's IO path in-process: which buffer it reads, how it converts, when it writes, and
// when it announces a new rate.

#include "CapturePipeline.h"

#include <gtest/gtest.h>


#include "CollectingCaptureOutput.h"
#include "SystemAudioTapCapture.h"

namespace zentavo::mic {
namespace {

using testing::CollectingCaptureOutput;

constexpr std::uint64_t MILLISECOND = 1000000;

std::vector<float> constant(std::size_t count, float value) { return std::vector<float>(count, value); }

// A buffer list of up to four buffers, laid out as the platform lays out its variable-length list.
struct BufferList {
    std::uint32_t mNumberBuffers = 0;
    hw::AudioBuffer mBuffers[4]{};

    void add(const void* data, std::uint32_t bytes) { mBuffers[mNumberBuffers++] = {1, bytes, const_cast<void*>(data)}; }
    const hw::AudioBufferList* list() const { return reinterpret_cast<const hw::AudioBufferList*>(this); }
};

TEST(CaptureBuffers, OnlyTheTapsStreamIsRead) {
    // A headset's microphone stream first, the tap's stream last: only the tap's is read.
    const std::vector<float> microphone = constant(200, 0.25f), tap = constant(200, -0.5f);
    BufferList list;
    list.add(microphone.data(), 800);
    list.add(tap.data(), 800);
    EXPECT_EQ(tapStreamBuffer(list.list(), 1), &list.mBuffers[1]);

    BufferList unused;
    unused.add(nullptr, 0);
    unused.add(tap.data(), 800);
    EXPECT_EQ(tapStreamBuffer(unused.list(), 1), &unused.mBuffers[1]);
    // A tap's stream without data, or a list without it: nothing to read.
    EXPECT_EQ(tapStreamBuffer(unused.list(), 0), nullptr);
    EXPECT_EQ(tapStreamBuffer(list.list(), 2), nullptr);
    EXPECT_EQ(tapStreamBuffer(BufferList().list(), 0), nullptr);
    EXPECT_EQ(tapStreamBuffer(nullptr, 0), nullptr);
}

TEST(CaptureBuffers, TheTapsStreamIsChosenPastTheDevicesOwnInputs) {
    struct Case {
        std::vector<std::uint32_t> channels;
        std::uint32_t deviceInputs;
        std::uint32_t tapChannels;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {{2}, 0, 2, 0},              // the tap's stream alone
        {{1, 2}, 1, 2, 1},           // a headset's microphone, then the tap
        {{0, 0}, 1, 2, 1},           // channel counts not reported: the last stream
        {{1, 2, 1}, 1, 2, 1},        // a stream after the tap's that is not of its format
        {{2, 1, 1}, 1, 2, 2},        // no stream of the tap's format past the device's: the last
        {{2, 1}, 1, 2, 1},           // the microphone matches, but it is the device's own
        {{2}, 3, 2, 0},              // fewer streams than the device claims: the last
        {{}, 0, 2, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(chooseTapStream(c.channels, c.deviceInputs, c.tapChannels), c.expected)
            << ::testing::PrintToString(c.channels) << " past " << c.deviceInputs;
    }
}

TEST(CaptureBuffers, ABuffersTimeIsItsTimeStampWhenItHasOne) {
    hw::AudioTimeStamp stamped{};
    stamped.mHostTime = 123456789;
    stamped.mFlags = hw::kAudioTimeStampHostTimeValid | hw::kAudioTimeStampSampleTimeValid;
    EXPECT_EQ(captureTime(&stamped, 999), hw::hostTimeToNanoseconds(123456789));
    hw::AudioTimeStamp sampleTimeOnly{};
    sampleTimeOnly.mHostTime = 123456789;
    sampleTimeOnly.mFlags = hw::kAudioTimeStampSampleTimeValid;
    EXPECT_EQ(captureTime(&sampleTimeOnly, 999), 999u);
    EXPECT_EQ(captureTime(nullptr, 999), 999u);
}

TEST(CapturePipeline, TenSecondsOfExactZerosAreNoticedOnce) {
    CollectingCaptureOutput output;
    CapturePipeline pipeline(48000, 2, output);
    const std::vector<float> silence = constant(960, 0.0f), quiet = constant(960, 1e-9f);
    std::uint64_t at = 0;
    const auto feed = [&](const std::vector<float>& buffer, int buffers) {
        for (int i = 0; i < buffers; ++i) pipeline.handleBuffer(buffer.data(), static_cast<std::int64_t>(buffer.size()), at += 10 * MILLISECOND);
    };
    feed(silence, 999);  // 9.99 s of zeros
    feed(quiet, 1);      // a quiet sound is not silence: the count starts again
    feed(silence, 999);
    EXPECT_TRUE(output.lines.empty());
    feed(silence, 1);
    ASSERT_EQ(output.lines.size(), 1u);
    EXPECT_TRUE(output.lines[0].starts_with("silence: the tap has delivered only exact zeros for 10 s"));
    feed(silence, 2000);
    EXPECT_EQ(output.lines.size(), 1u) << "once per capture";
}

TEST(CapturePipeline, WritesEverythingPendingInOneBlockOnceAtLeast160AreThere) {
    CollectingCaptureOutput output;
    CapturePipeline pipeline(16000, 1, output);
    const std::vector<float> samples = constant(500, 0.5f);
    pipeline.handleBuffer(samples.data(), 159, 0);
    EXPECT_TRUE(output.blocks.empty());
    EXPECT_EQ(pipeline.pendingSamples(), 159u);

    pipeline.handleBuffer(samples.data(), 1, MILLISECOND);
    ASSERT_EQ(output.blocks.size(), 1u);
    EXPECT_EQ(output.blocks[0].size(), 160u);
    EXPECT_EQ(output.blocks[0][0], 0.0f) << "the stream starts one sample late, from silence";
    EXPECT_EQ(pipeline.pendingSamples(), 0u);

    pipeline.handleBuffer(samples.data(), 500, 2 * MILLISECOND);
    ASSERT_EQ(output.blocks.size(), 2u);
    EXPECT_EQ(output.blocks[1].size(), 500u) << "one block of 500 samples, not blocks of 160";

    for (int i = 0; i < 100; ++i) pipeline.handleBuffer(samples.data(), 0, 3 * MILLISECOND);
    EXPECT_EQ(output.blocks.size(), 2u);
    EXPECT_EQ(pipeline.pendingSamples(), 0u);
    EXPECT_TRUE(output.lines.empty());
}

TEST(CapturePipeline, PartialFramesAndChannelCounts) {
    CollectingCaptureOutput output;
    CapturePipeline stereo(16000, 2, output);
    const std::vector<float> frames = {0.5f, -0.25f, 1.0f, 1.0f};
    stereo.handleBuffer(frames.data(), 1, 0);  // half a frame: nothing to convert
    EXPECT_EQ(stereo.pendingSamples(), 0u);
    stereo.handleBuffer(frames.data(), 4, MILLISECOND);
    EXPECT_EQ(stereo.pendingSamples(), 2u);

    EXPECT_EQ(CapturePipeline(16000, 0, output).channels(), 1);
    EXPECT_EQ(CapturePipeline(16000, -3, output).channels(), 1);
}

TEST(CapturePipeline, FollowsEachBuffersOwnChannelCount) {
    // A tap that starts stereo and changes to mono, to 64 channels and back: half a second of
    // 48 kHz audio in each format gives half a second of 16 kHz output, never more, never less.
    CollectingCaptureOutput output;
    CapturePipeline pipeline(48000, 2, output);
    std::uint64_t at = 0;
    std::size_t before = 0;
    for (const std::int64_t channels : {2, 1, 64, 2}) {
        const std::vector<float> buffer = constant(480 * static_cast<std::size_t>(channels), 0.25f);
        for (int i = 0; i < 50; ++i) {
            pipeline.handleBuffer(buffer.data(), static_cast<std::int64_t>(buffer.size()), at += 10 * MILLISECOND, channels);
        }
        const std::vector<float> all = output.samples();
        EXPECT_NEAR(static_cast<double>(all.size() - before), 8000.0, 200.0) << channels << " channels";
        EXPECT_EQ(pipeline.channels(), channels);
        EXPECT_NEAR(all.back(), 0.25f, 1e-6f) << "the channel mean, " << channels << " channels";
        before = all.size();
    }
    EXPECT_TRUE(output.lines.empty()) << "a new channel count is no new rate";
}

TEST(CapturePipeline, ConvertsTo16kHzMonoAndFollowsARateChangeFromTheBufferThatConfirmsIt) {
    CollectingCaptureOutput output;
    CapturePipeline pipeline(48000, 2, output);
    // 10 ms buffers whose frames really arrive at 44.1 kHz: the windows closing at 100 and 200 ms
    // agree on 44100, so the buffer at 200 ms is the first one converted at the new rate.
    const std::vector<float> buffer = [] {
        std::vector<float> interleaved;
        for (int frame = 0; frame < 441; ++frame) interleaved.insert(interleaved.end(), {0.5f, -0.25f});
        return interleaved;
    }();
    std::size_t writtenBeforeChange = 0;
    for (std::uint64_t i = 0; i <= 30; ++i) {
        pipeline.handleBuffer(buffer.data(), static_cast<std::int64_t>(buffer.size()), i * 10 * MILLISECOND);
        if (i == 19) writtenBeforeChange = output.samples().size();
        EXPECT_EQ(output.lines.size(), i >= 20 ? 1u : 0u) << "after the buffer at " << i * 10 << " ms";
    }
    ASSERT_EQ(output.lines, std::vector<std::string>{"capture sample rate changed: 44100.0 Hz\n"});
    const std::vector<float> samples = output.samples();
    EXPECT_EQ(samples[writtenBeforeChange], 0.0f) << "the resampler restarts at the new rate";
    EXPECT_FLOAT_EQ(samples.back(), 0.125f);
    // 20 buffers at 48 kHz (147 samples each) and 11 at 44.1 kHz (160 each), less what is pending.
    EXPECT_EQ(samples.size() + pipeline.pendingSamples(), 20u * 147 + 11u * 160);
}

TEST(CapturePipeline, FramesTheDeviceWentThroughThatNeverCameAreReportedAsDropped) {
    // 480-frame buffers at 48 kHz, their sample times on the device's count.
    struct Case {
        const char* name;
        double secondBufferAt;        // the second buffer's sample time
        std::int64_t lostInRing;      // frames the ring reported before it
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"the next buffer", 480, 0, {}},
        {"a cycle skipped: too short to say", 960, 0, {}},
        {"two seconds the process did not run", 480 + 96000, 0, {"dropped: 2.000 s of audio that the reader did not take in time\n"}},
        {"the same two seconds, the ring's and reported by it", 480 + 96000, 96000, {}},
    };
    const std::vector<float> buffer = constant(480, 0.1f);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CollectingCaptureOutput output;
        CapturePipeline pipeline(48000.0, 1, output);
        pipeline.handleBuffer(buffer.data(), 480, 10 * MILLISECOND, 1, 0.0);
        pipeline.lostBeforeNext(c.lostInRing);
        pipeline.handleBuffer(buffer.data(), 480, 20 * MILLISECOND, 1, c.secondBufferAt);
        EXPECT_EQ(output.lines, c.lines);
    }
}

}  // namespace
}  // namespace zentavo::mic

namespace zentavo::mic {
namespace {

TEST(CapturePipeline, ClockLinesSayWhichOutputSampleWasCapturedWhen) {
    // 480-frame buffers at 48 kHz (160 samples out each), the first captured at 1 s. The
    // interpolation reads one frame back and the smoothing one more: each line's time is its
    // buffer's less 2/48000 s.
    constexpr std::uint64_t SECOND = 1000 * MILLISECOND, FRAME_BACK = 41667;
    const std::vector<float> buffer = constant(480, 0.1f);
    testing::CollectingCaptureOutput output;
    CapturePipeline pipeline(48000.0, 1, output, true);
    const auto give = [&](std::uint64_t index) {
        pipeline.handleBuffer(buffer.data(), 480, SECOND + index * 10 * MILLISECOND, 1, static_cast<double>(index * 480));
    };
    give(0);
    EXPECT_EQ(output.lines, std::vector<std::string>{"clock: sample 0 at " + std::to_string(SECOND - FRAME_BACK) + " ns\n"});
    output.lines.clear();
    for (std::uint64_t i = 1; i < 100; ++i) give(i);
    EXPECT_TRUE(output.lines.empty()) << "none within the second";
    give(100);
    EXPECT_EQ(output.lines, std::vector<std::string>{"clock: sample 16000 at " + std::to_string(2 * SECOND - FRAME_BACK) + " ns\n"});
    output.lines.clear();

    // Buffer 101 too old for the bound: the next line is the drop, then where the output stands.
    pipeline.dropOld(480);
    give(102);
    EXPECT_EQ(output.lines, (std::vector<std::string>{
                                "dropped: 0.010 s of audio that the reader did not take in time\n",
                                "clock: sample 16160 at " + std::to_string(SECOND + 1020 * MILLISECOND - FRAME_BACK) + " ns\n"}));
    output.lines.clear();

    // Half a second given as silence for a rebuild, then a new device's count.
    pipeline.giveSilence(0.5);
    pipeline.handleBuffer(buffer.data(), 480, 3 * SECOND, 1, 7.0);
    EXPECT_EQ(output.lines, std::vector<std::string>{"clock: sample 24320 at " + std::to_string(3 * SECOND - FRAME_BACK) + " ns\n"});
    output.lines.clear();

    // Frames the device went through that never came.
    pipeline.handleBuffer(buffer.data(), 480, 3 * SECOND + 30 * MILLISECOND, 1, 7.0 + 3 * 480);
    ASSERT_EQ(output.lines.size(), 1u);
    EXPECT_EQ(output.lines[0], "clock: sample 24480 at " + std::to_string(3 * SECOND + 30 * MILLISECOND - FRAME_BACK) + " ns\n");
}

}  // namespace
}  // namespace zentavo::mic
