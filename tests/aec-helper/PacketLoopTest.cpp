// The packet loop against a stand-in module, to reach the paths that the real module does not
// take on demand: a module that rejects a frame, and processing in place.

#include "PacketLoop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "PacketBytes.h"
#include "zentavo/protocol/Audio.h"
#include "zentavo/protocol/FilterLines.h"
#include "zentavo/protocol/Packet.h"

namespace zentavo::aec {
namespace {

using testing::packetBytes;
using testing::rampFrame;

// Negates every frame it processes and records the order of calls ("F" far end, "N" near end).
struct RecordingModule {
    // The index, counted from 0, of the call that is to fail. The counters below start at 0 and go
    // up, so -1 matches no call.
    int failNearEndCall = -1;
    int failFarEndCall = -1;
    std::string calls;
    int nearEndCalls = 0;
    int farEndCalls = 0;

    int processFarEnd(protocol::Frame&) {
        calls += 'F';
        // The counter is compared before it goes up, so 0 fails the first call. A failing call is
        // still recorded in the order of calls.
        return farEndCalls++ == failFarEndCall ? -11 : 0;
    }
    int processNearEnd(protocol::Frame& frame, std::FILE*) {
        calls += 'N';
        // Returns before the negation, so a rejected frame is left as it came.
        if (nearEndCalls++ == failNearEndCall) return -6;
        for (float& s : frame) s = -s;
        return 0;
    }
};

// The out member stays empty when the caller brings its own output descriptor.
struct LoopRun {
    int status;
    std::string out;
    std::string err;
};

// An anonymous temporary file holding `content`, read from its start.
int memoryFile(const std::string& content) {
    // mkstemp writes the final name into this array, so it cannot be a string literal. The name is
    // unlinked at once, and the file then lives until its descriptor is closed.
    char path[] = "/tmp/zentavo-packet-loop-XXXXXX";
    const int fd = ::mkstemp(path);
    EXPECT_GE(fd, 0);
    ::unlink(path);
    // The write leaves the file position at the end, so the loop would read nothing without the
    // seek that follows.
    EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::lseek(fd, 0, SEEK_SET);
    return fd;
}

// Reads with pread from its own offset, so it does not matter that the loop's writes left the
// descriptor at the end of the file.
std::string contentOf(int fd) {
    std::string content;
    char chunk[4096];
    for (off_t offset = 0;;) {
        const ssize_t got = ::pread(fd, chunk, sizeof chunk, offset);
        if (got <= 0) return content;
        content.append(chunk, static_cast<std::size_t>(got));
        offset += got;
    }
}

// Runs the loop over real descriptors and collects what it wrote. A descriptor passed as
// outOverride stays the caller's: it is neither read back nor closed here.
LoopRun runLoop(const std::string& input, RecordingModule& module, int outOverride = -1) {
    const int inFd = memoryFile(input);
    const int outFd = outOverride >= 0 ? outOverride : memoryFile("");
    char* errData = nullptr;
    std::size_t errSize = 0;
    std::FILE* err = open_memstream(&errData, &errSize);
    LoopRun run{};
    {
        // The block ends the reader's life before its descriptor is closed below.
        InputReader in(inFd);
        run.status = runPacketLoop(in, outFd, err, module);
    }
    // The memory stream's buffer and size are certain only after a flush or close, so the stream
    // is closed before errData is read. The buffer then has to be freed by hand.
    std::fclose(err);
    if (outOverride < 0) {
        run.out = contentOf(outFd);
        ::close(outFd);
    }
    ::close(inFd);
    run.err.assign(errData, errSize);
    std::free(errData);
    return run;
}

TEST(PacketLoop, ProcessesInPlaceAndHandsFramesOverInArrivalOrder) {
    RecordingModule module;
    const protocol::Frame near = rampFrame(0.25f);
    // Two far-end packets in a row show that the loop does not insist on strict pairs.
    const std::string input = packetBytes(protocol::PacketKind::FarEnd) + packetBytes(protocol::PacketKind::NearEnd, near) +
                              packetBytes(protocol::PacketKind::FarEnd) + packetBytes(protocol::PacketKind::FarEnd) +
                              packetBytes(protocol::PacketKind::NearEnd, near);
    const LoopRun run = runLoop(input, module);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(module.calls, "FNFFN");
    protocol::Frame negated = near;
    for (float& s : negated) s = -s;
    const std::string expectedPacket = testing::outputHeaderBytes() + testing::payloadBytes(negated);
    // Two near-end packets give two output packets and the far-end ones give none. The negated
    // samples show that the loop writes out the very frame the module changed.
    EXPECT_EQ(run.out, expectedPacket + expectedPacket);
    EXPECT_EQ(run.err, "");
}

TEST(PacketLoop, ModuleFailureStopsWithoutOutputForThatFrame) {
    struct Case {
        const char* name;
        int failNear;
        int failFar;
        std::size_t packetsWritten;
        std::string calls;
    };
    // Traced through the input N F N N: failing near-end call 1 stops at the third packet, after
    // one packet was written. Failing far-end call 0 stops at the second, also after one. The
    // fourth packet never reaches the module.
    const Case cases[] = {
        {"second near-end frame rejected", 1, -1, 1, "NFN"},
        {"first far-end frame rejected", -1, 0, 1, "NF"},
    };
    const std::string input = packetBytes(protocol::PacketKind::NearEnd) + packetBytes(protocol::PacketKind::FarEnd) +
                              packetBytes(protocol::PacketKind::NearEnd) + packetBytes(protocol::PacketKind::NearEnd);
    for (const Case& c : cases) {
        // A fresh module for each case, since its counters decide which call fails.
        RecordingModule module;
        module.failNearEndCall = c.failNear;
        module.failFarEndCall = c.failFar;
        const LoopRun run = runLoop(input, module);
        EXPECT_EQ(run.status, 1) << c.name;
        EXPECT_EQ(run.err, "error: invalid packet or processing failure\n") << c.name;
        EXPECT_EQ(run.out.size(), c.packetsWritten * (protocol::HEADER_BYTES + protocol::FRAME_BYTES)) << c.name;
        EXPECT_EQ(module.calls, c.calls) << c.name;
    }
}

TEST(PacketLoop, OutputThatCannotBeWrittenIsAFailure) {
    // /dev/full can be opened for writing, but writes to it fail as if the disk were full.
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    RecordingModule module;
    const LoopRun run = runLoop(packetBytes(protocol::PacketKind::NearEnd) + packetBytes(protocol::PacketKind::NearEnd), module, full);
    ::close(full);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "error: invalid packet or processing failure\n");
    // The second frame is never handed over once the first could not be written.
    EXPECT_EQ(module.calls, "N");
}

}  // namespace
}  // namespace zentavo::aec
