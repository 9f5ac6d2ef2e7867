// Writing the capture without waiting for its reader: the standard streams' output on a pipe
// (what the pipe cannot take is kept, in order, and written once waiting is allowed again), and
// the handover that keeps the pipeline's lines for the thread that may wait.

#include "StandardStreamOutput.h"
#include "WriterHandover.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include "CollectingCaptureOutput.h"

namespace zentavo::mic {
namespace {

#if defined(__linux__)
// A pipe as small as Linux makes one (a page), its write end as a stream.
struct SmallPipe {
    int ends[2] = {-1, -1};
    std::FILE* writer = nullptr;
    SmallPipe() {
        if (::pipe(ends) != 0) return;
        ::fcntl(ends[1], F_SETPIPE_SZ, 4096);
        writer = ::fdopen(ends[1], "w");
    }
    ~SmallPipe() {
        if (writer) std::fclose(writer);
        if (ends[0] >= 0) ::close(ends[0]);
    }
};

std::vector<float> readAll(int descriptor) {
    std::vector<float> all;
    float chunk[1024];
    for (ssize_t got; (got = ::read(descriptor, chunk, sizeof chunk)) > 0;) {
        all.insert(all.end(), chunk, chunk + got / static_cast<ssize_t>(sizeof(float)));
    }
    return all;
}

TEST(WritingWithoutWaiting, AFullPipeKeepsTheRestInOrderAndWaitingAgainWritesItAll) {
    SmallPipe pipe;
    ASSERT_NE(pipe.writer, nullptr);
    auto made = std::make_unique<StandardStreamOutput>(pipe.writer, stderr, [] { FAIL() << "the reader is there"; });
    StandardStreamOutput& output = *made;
    ASSERT_TRUE(output.offerWritingWithoutWaiting());
    output.setWaiting(false);
    // Ten times what the pipe holds, nobody reading: every write returns at once.
    std::vector<float> sent(10 * 1024);
    std::iota(sent.begin(), sent.end(), 0.0f);
    for (std::size_t at = 0; at < sent.size(); at += 1000) {
        output.writeSamples(std::span(sent).subspan(at, std::min<std::size_t>(1000, sent.size() - at)));
    }
    EXPECT_FALSE(output.caughtUp());
    std::vector<float> received;
    std::thread reader([&] { received = readAll(pipe.ends[0]); });
    output.setWaiting(true);
    EXPECT_TRUE(output.caughtUp());
    const float last = 1.0e6f;
    output.writeSamples(std::span(&last, 1));
    // The reader sees the end once both descriptions of the pipe's write end are closed.
    made.reset();
    std::fclose(pipe.writer);
    pipe.writer = nullptr;
    reader.join();
    sent.push_back(last);
    EXPECT_EQ(received, sent);
}

TEST(WritingWithoutWaiting, AReaderGoneWhileNotWaitingEndsTheCaptureOnce) {
    SmallPipe pipe;
    ASSERT_NE(pipe.writer, nullptr);
    ::signal(SIGPIPE, SIG_IGN);  // as the helper does: a reader gone is an error to see, not a signal
    int gone = 0;
    StandardStreamOutput output(pipe.writer, stderr, [&gone] { ++gone; });
    ASSERT_TRUE(output.offerWritingWithoutWaiting());
    output.setWaiting(false);
    ::close(pipe.ends[0]);
    pipe.ends[0] = -1;
    const std::vector<float> block(160, 0.5f);
    output.writeSamples(block);
    output.writeSamples(block);
    output.setWaiting(true);
    output.writeSamples(block);
    EXPECT_EQ(gone, 1);
}
#endif

TEST(WritingWithoutWaiting, AnOutputThatIsNoPipeWaitsAsBefore) {
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    StandardStreamOutput output(file, stderr);
    EXPECT_FALSE(output.offerWritingWithoutWaiting());
    std::fclose(file);
}

TEST(WritingWithoutWaiting, TheHandoverKeepsLinesUntilWaitingIsAllowedAndPassesSamplesOn) {
    testing::CollectingCaptureOutput collected;
    WriterHandover handover(collected);
    handover.writeLine("before\n");
    handover.setWaiting(false);
    const std::vector<float> block(160, 0.25f);
    handover.writeSamples(block);
    EXPECT_TRUE(handover.caughtUp());
    handover.writeLine("kept 1\n");
    handover.writeLine("kept 2\n");
    EXPECT_FALSE(handover.caughtUp());
    EXPECT_EQ(collected.lines, std::vector<std::string>{"before\n"});
    EXPECT_EQ(collected.samples(), block);
    handover.setWaiting(true);
    EXPECT_TRUE(handover.caughtUp());
    handover.writeLine("after\n");
    EXPECT_EQ(collected.lines, (std::vector<std::string>{"before\n", "kept 1\n", "kept 2\n", "after\n"}));
}

}  // namespace
}  // namespace zentavo::mic
