// ZentavoAecHelper as the host runs it: bytes in, bytes out, standard error lines, exit status.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "BrokenPipe.h"
#include "RunToCompletion.h"
#include "HelperPaths.h"
#include "PacketBytes.h"
#include "zentavo/protocol/Audio.h"
#include "zentavo/protocol/FilterLines.h"
#include "zentavo/protocol/Packet.h"

namespace zentavo::aec {
namespace {

using testing::headerBytes;
using testing::packetBytes;
using testing::payloadBytes;
using testing::rampFrame;
using client::ChildOptions;
using client::ChildProcess;

constexpr char STARTED[] = "started\n";
// The complete standard error text of a failed run; the tests compare it whole, so one more line
// would fail them.
constexpr char FAILED[] = "started\nerror: invalid packet or processing failure\n";
// The cases below fix the sizes: 8 header bytes and 640 payload bytes, 648 in all.
constexpr std::size_t PACKET = protocol::HEADER_BYTES + protocol::FRAME_BYTES;

struct FileRun {
    client::CompletedRun run;
    off_t consumed = -1;  // how far the helper read into its standard input
};

// Runs the helper with its standard input on a file holding `input`, so that the file offset
// afterwards shows exactly how many bytes it read.
FileRun runOnFile(const std::vector<std::string>& options, const std::string& input) {
    // mkstemp overwrites the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char path[] = "/tmp/zentavo-aec-input-XXXXXX";
    const int fd = ::mkstemp(path);
    EXPECT_GE(fd, 0);
    ::unlink(path);
    // The name is already removed, so the file lives only as long as its descriptors and none is
    // left behind, even when a check fails.
    EXPECT_EQ(::write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::lseek(fd, 0, SEEK_SET);
    ChildOptions child;
    child.arguments = {testing::AEC_HELPER};
    child.arguments.insert(child.arguments.end(), options.begin(), options.end());
    child.stdinFromFd = fd;
    FileRun result{client::runToCompletion(child, ""), 0};
    // The offset belongs to the open file, which the child's standard input shares with fd, so the
    // child's reads have moved it. It has to be read after the run and before the close.
    result.consumed = ::lseek(fd, 0, SEEK_CUR);
    ::close(fd);
    return result;
}

void expectOutputPackets(const std::string& out, std::size_t count, const std::string& name) {
    // ASSERT leaves only this function, so the caller's other checks still run; it also keeps the
    // loop from cutting headers out of an output that is too short.
    ASSERT_EQ(out.size(), count * PACKET) << name;
    for (std::size_t i = 0; i < count; ++i) {
        EXPECT_EQ(out.substr(i * PACKET, protocol::HEADER_BYTES), testing::outputHeaderBytes()) << name << " packet " << i;
    }
}

TEST(FilterEndToEnd, EveryWayTheStreamCanEnd) {
    const std::string near = packetBytes(protocol::PacketKind::NearEnd);
    const std::string far = packetBytes(protocol::PacketKind::FarEnd);
    const std::string end = headerBytes(4);
    const std::string payload = payloadBytes(rampFrame(0.5f));
    // Only bytes 1 to 3 differ from a normal near-end header, and the case using it expects the
    // packets to be accepted all the same.
    std::string oddHeader = near;
    oddHeader[1] = '\xff';
    oddHeader[2] = '\x7f';
    oddHeader[3] = '\x01';

    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::string input;
        std::size_t outputPackets;
        const char* err;
        int status;
        std::size_t consumed;
    };
    // The consumed column shows where reading stops. A wrong count fails after the 8 header bytes,
    // a wrong kind only after the full 648. Input that ends inside a header is a normal end with
    // status 0, but inside a payload it is a failure: 648 + 8 + 100 = 756 bytes, written as 2 *
    // PACKET - 540.
    const std::vector<Case> cases = {
        {"empty input", {}, "", 0, STARTED, 0, 0},
        {"only far-end packets", {}, far + far + far, 0, STARTED, 0, 3 * PACKET},
        {"one near-end packet", {}, near, 1, STARTED, 0, PACKET},
        {"unused header bytes are ignored", {}, oddHeader + far + oddHeader, 2, STARTED, 0, 3 * PACKET},
        {"end packet stops reading", {}, near + end + near + near, 1, STARTED, 0, PACKET + 8},
        {"end packet with any count", {}, headerBytes(4, 7) + near, 0, STARTED, 0, 8},
        {"input ends five bytes into a header", {}, near + near.substr(0, 5), 1, STARTED, 0, PACKET + 5},
        {"count 159 is rejected before its payload", {}, near + headerBytes(2, 159) + payload, 1, FAILED, 1,
         PACKET + 8},
        {"count 161 is rejected before its payload", {}, headerBytes(1, 161) + payload, 0, FAILED, 1, 8},
        {"kind 3 is read whole, then rejected", {}, headerBytes(3) + payload + near, 0, FAILED, 1, PACKET},
        {"kind 0 is read whole, then rejected", {}, far + headerBytes(0) + payload, 0, FAILED, 1, 2 * PACKET},
        {"input ends inside a payload", {}, near + headerBytes(2) + payload.substr(0, 100), 1, FAILED, 1,
         2 * PACKET - 540},
        {"a hint beyond the module's range is no error", {"--delay-ms", "600"}, near + near, 2, STARTED, 0,
         2 * PACKET},
        {"a hint beyond the int range is no error", {"--delay-ms", "99999999999999"}, near, 1, STARTED, 0, PACKET},
        {"a bad command line is ignored", {"--help", "-x", "y"}, near, 1, STARTED, 0, PACKET},
    };
    for (const Case& c : cases) {
        const FileRun result = runOnFile(c.options, c.input);
        expectOutputPackets(result.run.out, c.outputPackets, c.name);
        EXPECT_EQ(result.run.err, c.err) << c.name;
        EXPECT_EQ(result.run.status, client::ExitStatus::withCode(c.status)) << c.name;
        EXPECT_EQ(result.consumed, static_cast<off_t>(c.consumed)) << c.name;
    }
}

bool errorStreamHasData(const ChildProcess& helper) {
    // A timeout of 0 makes poll answer at once. It also reports a hang-up, so a closed error
    // stream counts as having data.
    pollfd fd{helper.stderrFd(), POLLIN, 0};
    return ::poll(&fd, 1, 0) == 1;
}

TEST(FilterEndToEnd, StatisticsEveryFiveHundredNearEndFramesBeforeThatFramesPacket) {
    // With the signal ignored, writing to a helper that has died returns an error to the test
    // instead of killing the test process.
    testing::ignoreBrokenPipeSignal();
    std::string error;
    std::optional<ChildProcess> helper = ChildProcess::start(ChildOptions::command({testing::AEC_HELPER}), error);
    ASSERT_TRUE(helper) << error;
    // This line has to be taken out of the pipe first, or errorStreamHasData would already be true
    // at frame 1.
    ASSERT_EQ(helper->readErrLine(), STARTED);

    // regex_match covers the whole line, so a "residual" item, which formatStatisticsLine could
    // add, would fail here.
    const std::regex statsLine(R"(stats erl=-?\d+\.\d\d erle=-?\d+\.\d\d delay_ms=-?\d+\n)");
    const std::string far = packetBytes(protocol::PacketKind::FarEnd, rampFrame(-0.3f));
    const std::string near = packetBytes(protocol::PacketKind::NearEnd, rampFrame(0.1f));
    std::string output(PACKET, '\0');
    for (int frame = 1; frame <= 1000; ++frame) {
        // Far-end packets in between must not advance the count.
        ASSERT_TRUE(helper->writeAll(far.data(), far.size()));
        ASSERT_TRUE(helper->writeAll(near.data(), near.size()));
        // Reading one packet for each near-end packet keeps both sides in step, so no pipe fills
        // up and the frame number is exact when the error stream is checked.
        ASSERT_TRUE(helper->readExactly(helper->stdoutFd(), output.data(), output.size()));
        // The output packet has arrived, so a statistics line for this frame is already in the pipe.
        if (frame % 500 != 0) {
            ASSERT_FALSE(errorStreamHasData(*helper)) << "unexpected standard error output at frame " << frame;
            continue;
        }
        ASSERT_TRUE(errorStreamHasData(*helper)) << "no statistics line before the packet of frame " << frame;
        const std::optional<std::string> line = helper->readErrLine();
        ASSERT_TRUE(line);
        EXPECT_TRUE(std::regex_match(*line, statsLine)) << *line;
    }
    helper->closeStdin();
    EXPECT_EQ(helper->wait(), client::ExitStatus::withCode(0));
    // No value means the stream has ended: nothing follows the line of frame 1000.
    EXPECT_EQ(helper->readErrLine(), std::nullopt);
}

TEST(FilterEndToEnd, ReaderThatHasGoneEndsTheFilterByBrokenPipeWithoutErrorLine) {
    testing::ignoreBrokenPipeSignal();
    std::string error;
    std::optional<ChildProcess> helper = ChildProcess::start(ChildOptions::command({testing::AEC_HELPER}), error);
    ASSERT_TRUE(helper) << error;
    ASSERT_EQ(helper->readErrLine(), STARTED);
    // Closed before any packet is sent, so the helper's very first output write meets a pipe
    // without a reader.
    helper->closeStdout();
    const std::string near = packetBytes(protocol::PacketKind::NearEnd);
    helper->writeAll(near.data(), near.size());
    helper->closeStdin();
    // An ignored signal stays ignored across exec, so this status also shows that the helper runs
    // with the default action for SIGPIPE although this process ignores it.
    EXPECT_EQ(helper->wait(), client::ExitStatus::bySignal(SIGPIPE));
    EXPECT_EQ(helper->readErrLine(), std::nullopt);
}

}  // namespace
}  // namespace zentavo::aec
