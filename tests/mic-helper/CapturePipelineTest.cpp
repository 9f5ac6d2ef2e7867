// The capture's IO path in-process: which buffer it reads, how it converts, when it writes.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "CaptureAccess.h"

namespace zentavo::mic {
namespace {

using Access = SystemAudioTapCaptureTestAccess;

// An unbuffered stream that records every write it receives, so that blocks can be counted.
struct WriteRecorder {
    // One entry for each write that reaches the stream, in order, so the count of entries is the
    // count of blocks.
    std::vector<std::string> writes;
    std::FILE* stream = nullptr;

    WriteRecorder() {
        cookie_io_functions_t functions{};
        // The stream passes back the address given to fopencookie as `self`, so the recorder must
        // stay where it is while the stream is open. Returning the full size tells stdio that all
        // bytes were taken; a smaller number would count as a write error.
        functions.write = [](void* self, const char* data, std::size_t size) -> ssize_t {
            static_cast<WriteRecorder*>(self)->writes.emplace_back(data, size);
            return static_cast<ssize_t>(size);
        };
        stream = fopencookie(this, "w", functions);
        // With a buffer, stdio could join several blocks into one write or hold them back until a
        // flush, and the block counts below would mean nothing.
        std::setvbuf(stream, nullptr, _IONBF, 0);
    }
    ~WriteRecorder() { std::fclose(stream); }

    // Joins the blocks before converting, so the result does not depend on where the stream was
    // cut. Bytes beyond the last whole float are left out.
    std::vector<float> samples() const {
        std::string bytes;
        for (const std::string& write : writes) bytes += write;
        std::vector<float> values(bytes.size() / sizeof(float));
        std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
        return values;
    }
};

// A buffer list of up to four buffers, laid out as the platform lays out its variable-length list.
struct BufferList {
    std::uint32_t mNumberBuffers = 0;
    hw::AudioBuffer mBuffers[4]{};

    // Stores the pointer without copying, so the samples must outlive the handleInput call. The
    // channel field is 1 even for stereo data: the pipeline goes by the count given to
    // Access::configure.
    void add(const void* data, std::uint32_t bytes) { mBuffers[mNumberBuffers++] = {1, bytes, const_cast<void*>(data)}; }
    const hw::AudioBufferList* list() const { return reinterpret_cast<const hw::AudioBufferList*>(this); }
};

struct PipelineFixture : ::testing::Test {
    // Declared before the capture, so the stream exists when the capture is built and is closed
    // only after the fixture has let go of it.
    WriteRecorder out;
    std::FILE* err = std::fopen("/dev/null", "w");
    std::shared_ptr<SystemAudioTapCapture> capture = std::make_shared<SystemAudioTapCapture>(out.stream, err);
    ~PipelineFixture() override { std::fclose(err); }
};

std::vector<float> constant(std::size_t count, float value) { return std::vector<float>(count, value); }

TEST_F(PipelineFixture, ReadsTheFirstBufferThatHasData) {
    Access::configure(*capture, 16000, 1);
    const std::vector<float> first = constant(200, 0.25f), second = constant(200, -0.5f);
    BufferList list;
    // Claims 800 bytes, or 200 floats, but has no data, so the pipeline must go on to the next
    // buffer.
    list.add(nullptr, 800);
    list.add(first.data(), 800);
    list.add(second.data(), 800);
    Access::handleInput(*capture, list.list());
    const std::vector<float> written = out.samples();
    ASSERT_EQ(written.size(), 200u);
    // The converter runs one sample behind: output 0 is silence and output 199 is input 198.
    EXPECT_EQ(written[0], 0.0f);
    EXPECT_EQ(written[199], 0.25f) << "only the first buffer with data is read";

    BufferList empty;
    empty.add(nullptr, 800);
    Access::handleInput(*capture, empty.list());
    Access::handleInput(*capture, nullptr);
    EXPECT_EQ(out.samples().size(), 200u);
}

TEST_F(PipelineFixture, WritesEverythingPendingInOneBlockOnceAtLeast160AreThere) {
    Access::configure(*capture, 16000, 1);
    const std::vector<float> samples = constant(500, 0.5f);
    BufferList list;
    // One sample short of the 160 that trigger a write, so all 159 stay pending.
    list.add(samples.data(), 159 * sizeof(float));
    Access::handleInput(*capture, list.list());
    EXPECT_TRUE(out.writes.empty());
    EXPECT_EQ(Access::pending(*capture), 159u);

    BufferList one;
    one.add(samples.data(), 6);  // one whole float; the two extra bytes are ignored
    Access::handleInput(*capture, one.list());
    ASSERT_EQ(out.writes.size(), 1u);
    EXPECT_EQ(out.writes[0].size(), 160 * sizeof(float));
    EXPECT_EQ(Access::pending(*capture), 0u);

    BufferList large;
    large.add(samples.data(), 500 * sizeof(float));
    Access::handleInput(*capture, large.list());
    ASSERT_EQ(out.writes.size(), 2u);
    EXPECT_EQ(out.writes[1].size(), 2000u) << "one block of 500 samples, not blocks of 160";

    BufferList tooSmall;
    // Three bytes are less than one float, yet this buffer counts as having data. A hundred rounds
    // show that such scraps do not add up: kept, they would make 300 bytes, or 75 samples.
    tooSmall.add(samples.data(), 3);
    tooSmall.add(samples.data(), 800);  // not reached: the first buffer has data
    for (int i = 0; i < 100; ++i) Access::handleInput(*capture, tooSmall.list());
    EXPECT_EQ(out.writes.size(), 2u);
    EXPECT_EQ(Access::pending(*capture), 0u);
}

TEST_F(PipelineFixture, PartialFramesAndChannelCounts) {
    Access::configure(*capture, 16000, 2);
    const std::vector<float> stereo = {0.5f, -0.25f, 1.0f, 1.0f};
    BufferList single;
    // With two channels a frame is 8 bytes, and this buffer has 4.
    single.add(stereo.data(), sizeof(float));  // half a frame: nothing to convert
    Access::handleInput(*capture, single.list());
    EXPECT_EQ(Access::pending(*capture), 0u);
    BufferList frames;
    frames.add(stereo.data(), 4 * sizeof(float));
    Access::handleInput(*capture, frames.list());
    EXPECT_EQ(Access::pending(*capture), 2u);

    auto zeroChannels = std::make_shared<SystemAudioTapCapture>(out.stream, err);
    Access::configure(*zeroChannels, 16000, 0);
    // A channel count of 0 is taken as mono.
    EXPECT_EQ(Access::channelCount(*zeroChannels), 1);
}

TEST_F(PipelineFixture, ConvertsTo16kHzMono) {
    Access::configure(*capture, 48000, 2);
    std::vector<float> interleaved;
    for (int frame = 0; frame < 4800; ++frame) {
        interleaved.push_back(0.5f);
        interleaved.push_back(-0.25f);
    }
    BufferList list;
    for (int block = 0; block < 10; ++block) {
        // Without the reset each block would be added behind the earlier ones, and the pipeline
        // reads only the first buffer with data.
        list = {};
        // 960 floats are 480 stereo frames, or 10 ms. At a third of the rate they give exactly 160
        // samples, so each block is written at once and none of the 1600 stays pending.
        list.add(interleaved.data() + block * 960, 960 * sizeof(float));
        Access::handleInput(*capture, list.list());
    }
    const std::vector<float> written = out.samples();
    ASSERT_EQ(written.size(), 1600u);
    // The mean of the two channels: (0.5 - 0.25) / 2.
    EXPECT_FLOAT_EQ(written.back(), 0.125f);
    for (const std::string& write : out.writes) EXPECT_EQ(write.size() % sizeof(float), 0u);
}

}  // namespace
}  // namespace zentavo::mic
