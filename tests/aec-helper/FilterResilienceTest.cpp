// The filter under hosts that misbehave or run for long: a writer that trickles bytes, samples
// that are not numbers, pipes left non-blocking, and an hour of audio.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <thread>

#include "BrokenPipe.h"
#include "RunToCompletion.h"
#include "HelperPaths.h"
#include "PacketBytes.h"
#include "zentavo/protocol/Audio.h"
#include "zentavo/protocol/FilterLines.h"
#include "zentavo/protocol/Packet.h"

namespace zentavo::aec {
namespace {

using testing::packetBytes;
using client::ChildOptions;
using client::ChildProcess;

constexpr std::size_t PACKET = protocol::HEADER_BYTES + protocol::FRAME_BYTES;

protocol::Frame toneFrame(std::size_t index, float frequency) {
    protocol::Frame frame{};
    for (std::size_t n = 0; n < frame.size(); ++n) {
        // The phase counts samples from the start of the stream (frame 2 starts at sample 320), so
        // successive frames join into one tone without a jump.
        frame[n] = 0.2f * std::sin(frequency * static_cast<float>(index * frame.size() + n));
    }
    return frame;
}

// Pair i starts at byte i * 2 * PACKET, far end first. Tests below rely on this layout to replace
// or pick out single packets.
std::string conversation(std::size_t pairs) {
    std::string input;
    for (std::size_t i = 0; i < pairs; ++i) {
        input += packetBytes(protocol::PacketKind::FarEnd, toneFrame(i, 0.05f));
        input += packetBytes(protocol::PacketKind::NearEnd, toneFrame(i, 0.11f));
    }
    return input;
}

TEST(FilterResilience, BytesTrickledOneAtATimeGiveTheSameOutputAsAllAtOnce) {
    testing::ignoreBrokenPipeSignal();
    const std::string input = conversation(120) + testing::headerBytes(4);
    const client::CompletedRun atOnce = client::runToCompletion(ChildOptions::command({testing::AEC_HELPER}), input);
    ASSERT_EQ(atOnce.status, client::ExitStatus::withCode(0));
    ASSERT_EQ(atOnce.out.size(), 120 * PACKET);

    std::string error;
    std::optional<ChildProcess> helper = ChildProcess::start(ChildOptions::command({testing::AEC_HELPER}), error);
    ASSERT_TRUE(helper) << error;
    // Writing needs its own thread: 120 output packets are 77760 bytes, more than a pipe commonly
    // holds, so with nobody reading, the helper and then the writer could block for good.
    std::thread writer([&helper, &input] {
        for (std::size_t i = 0; i < input.size(); ++i) {
            if (!helper->writeAll(&input[i], 1)) return;
            // 97 shares no factor with the packet size of 648, so the pauses fall at shifting
            // places in headers and payloads.
            if (i % 97 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        helper->closeStdin();
    });
    std::string trickled(atOnce.out.size(), '\0');
    const bool complete = helper->readExactly(helper->stdoutFd(), trickled.data(), trickled.size());
    // Joined before the checks, since destroying a thread that is still joinable ends the test
    // process.
    writer.join();
    EXPECT_TRUE(complete);
    EXPECT_EQ(helper->wait(), client::ExitStatus::withCode(0));
    EXPECT_TRUE(trickled == atOnce.out) << "the output differs when the input arrives byte by byte";
}

std::vector<protocol::Frame> outputFrames(const std::string& out) {
    std::vector<protocol::Frame> frames(out.size() / PACKET);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(out.substr(i * PACKET, protocol::HEADER_BYTES), testing::outputHeaderBytes()) << "packet " << i;
        // Copied rather than cast, because the bytes in the string need not be aligned for float.
        std::memcpy(frames[i].data(), out.data() + i * PACKET + protocol::HEADER_BYTES, protocol::FRAME_BYTES);
    }
    return frames;
}

TEST(FilterResilience, OneSampleThatIsNotANumberDoesNotSilenceTheStream) {
    testing::ignoreBrokenPipeSignal();
    const float values[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity()};
    for (const protocol::PacketKind kind : {protocol::PacketKind::FarEnd, protocol::PacketKind::NearEnd}) {
        for (const float value : values) {
            const std::string name = std::string(kind == protocol::PacketKind::FarEnd ? "far end " : "near end ") + std::to_string(value);
            // Uses the same tone as conversation does for this direction, so sample 17 is the only
            // difference from the normal input.
            protocol::Frame bad = toneFrame(0, kind == protocol::PacketKind::FarEnd ? 0.05f : 0.11f);
            bad[17] = value;
            // The bad frame comes first, in place of its direction's frame of the first pair.
            std::string input = conversation(200);
            // The first far-end packet is at offset 0 and the first near-end packet at PACKET. The
            // replacement has the same length, so the later packets keep their places.
            input.replace(kind == protocol::PacketKind::FarEnd ? 0 : PACKET, PACKET, packetBytes(kind, bad));
            // This input has no end packet; it simply stops after a whole packet, which is also a
            // normal end.
            const client::CompletedRun run = client::runToCompletion(ChildOptions::command({testing::AEC_HELPER}), input);
            EXPECT_EQ(run.status, client::ExitStatus::withCode(0)) << name;
            const std::vector<protocol::Frame> frames = outputFrames(run.out);
            ASSERT_EQ(frames.size(), 200u) << name << ": the frame still gets its output packet";
            for (std::size_t i = 0; i < frames.size(); ++i) {
                // Covers the bad frame and the 199 after it, so a value that lingered in the
                // filter's state would show up in a later frame.
                for (const float sample : frames[i]) ASSERT_TRUE(std::isfinite(sample)) << name << ", output frame " << i;
            }
        }
    }
}

TEST(FilterResilience, NonBlockingPipesAreWaitedOnAndPacketsNeverTorn) {
    testing::ignoreBrokenPipeSignal();
    const std::string input = conversation(300) + testing::headerBytes(4);
    // Run over ordinary pipes first, as the yardstick for the bytes compared at the end.
    const client::CompletedRun reference = client::runToCompletion(ChildOptions::command({testing::AEC_HELPER}), input);
    ASSERT_EQ(reference.out.size(), 300 * PACKET);

    ChildOptions options = ChildOptions::command({testing::AEC_HELPER});
    options.nonBlockingStdin = true;
    options.nonBlockingStdout = true;
    std::string error;
    std::optional<ChildProcess> helper = ChildProcess::start(options, error);
    ASSERT_TRUE(helper) << error;
    ASSERT_EQ(helper->readErrLine(), "started\n");
    // The input arrives in pieces with pauses (the helper's reads would block), and nobody reads
    // the output for a while, so the output pipe fills up (its writes would block).
    std::thread writer([&helper, &input] {
        // 5000 is no multiple of the packet size: the first piece ends 464 bytes into the eighth
        // packet, so reads come up short in the middle of packets.
        for (std::size_t offset = 0; offset < input.size(); offset += 5000) {
            if (!helper->writeAll(input.data() + offset, std::min<std::size_t>(5000, input.size() - offset))) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        helper->closeStdin();
    });
    // The complete output is 194400 bytes, well beyond the usual 64 KiB of a pipe, so the helper
    // has to wait for room before reading starts here.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::string out(reference.out.size(), '\0');
    const bool complete = helper->readExactly(helper->stdoutFd(), out.data(), out.size());
    writer.join();
    EXPECT_TRUE(complete);
    EXPECT_EQ(helper->wait(), client::ExitStatus::withCode(0));
    EXPECT_EQ(helper->readErrLine(), std::nullopt) << "no error line";
    EXPECT_TRUE(out == reference.out) << "the output differs from that over blocking pipes";
}

#if defined(__linux__)  // resident memory is read from /proc

long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        // The line reads like "VmRSS:    5120 kB": the six characters of the label are cut off,
        // and stol skips the blanks and stops at the unit.
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

TEST(FilterResilience, AnHourOfAudioKeepsMemoryFlat) {
    testing::ignoreBrokenPipeSignal();
    std::string error;
    std::optional<ChildProcess> helper = ChildProcess::start(ChildOptions::command({testing::AEC_HELPER}), error);
    ASSERT_TRUE(helper) << error;
    ASSERT_EQ(helper->readErrLine(), "started\n");
    // Keeps the error stream empty: at one line per 500 near-end frames the hour brings 720 lines,
    // and a full pipe would stall the helper. The loop ends when the stream does.
    std::thread statistics([&helper] {
        while (helper->readErrLine()) {
        }
    });
    // A rotating set of distinct frame pairs keeps the module busy without building an hour of audio.
    const std::string pairs = conversation(50);
    // A frame is 10 ms (160 samples at 16 kHz), so 100 a second for 3600 seconds.
    constexpr std::size_t HOUR_OF_FRAMES = 360000;
    constexpr std::size_t WARM_UP_FRAMES = 30000;  // five minutes
    std::string output(PACKET, '\0');
    long afterWarmUp = 0;
    for (std::size_t i = 0; i < HOUR_OF_FRAMES; ++i) {
        // Frame 53 takes pair 3, which starts at byte 3888.
        const char* pair = pairs.data() + (i % 50) * 2 * PACKET;
        ASSERT_TRUE(helper->writeAll(pair, 2 * PACKET)) << "at frame " << i;
        ASSERT_TRUE(helper->readExactly(helper->stdoutFd(), output.data(), PACKET)) << "at frame " << i;
        if (i + 1 == WARM_UP_FRAMES) afterWarmUp = residentKiB(helper->pid());
    }
    // Read while standard input is still open; once the helper has exited, its memory can no
    // longer be read from /proc.
    const long afterHour = residentKiB(helper->pid());
    helper->closeStdin();
    EXPECT_EQ(helper->wait(), client::ExitStatus::withCode(0));
    // Joined after the wait, because the thread returns only when the helper's error stream has
    // ended.
    statistics.join();
    // residentKiB gives -1 when it finds no figure, which would make the difference below
    // meaningless.
    ASSERT_GT(afterWarmUp, 0);
    // 330000 frames lie between the two readings, so even one byte kept per frame, about 322 KiB,
    // would exceed the limit.
    EXPECT_LE(afterHour - afterWarmUp, 256) << "resident memory grew from " << afterWarmUp << " KiB to " << afterHour << " KiB";
}

#endif

}  // namespace
}  // namespace zentavo::aec
