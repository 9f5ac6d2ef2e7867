// The filter under hosts that misbehave or run for long: a writer that trickles bytes, and an
// hour of audio.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <thread>

#include "ChildProcess.h"
#include "HelperPaths.h"
#include "PacketBytes.h"

namespace zentavo::aec {
namespace {

using testing::packetBytes;
using tools::ChildOptions;
using tools::ChildProcess;

constexpr std::size_t PACKET = HEADER_BYTES + PAYLOAD_BYTES;

Frame toneFrame(std::size_t index, float frequency) {
    Frame frame{};
    for (std::size_t n = 0; n < frame.size(); ++n) {
        frame[n] = 0.2f * std::sin(frequency * static_cast<float>(index * frame.size() + n));
    }
    return frame;
}

std::string conversation(std::size_t pairs) {
    std::string input;
    for (std::size_t i = 0; i < pairs; ++i) {
        input += packetBytes(PacketKind::FarEnd, toneFrame(i, 0.05f));
        input += packetBytes(PacketKind::NearEnd, toneFrame(i, 0.11f));
    }
    return input;
}

TEST(FilterResilience, BytesTrickledOneAtATimeGiveTheSameOutputAsAllAtOnce) {
    tools::ignoreBrokenPipeSignal();
    const std::string input = conversation(120) + testing::headerBytes(4);
    const tools::CompletedRun atOnce = tools::runToCompletion(ChildOptions::command({testing::AEC_HELPER}), input);
    ASSERT_EQ(atOnce.status, tools::ExitStatus::withCode(0));
    ASSERT_EQ(atOnce.out.size(), 120 * PACKET);

    std::string error;
    std::optional<ChildProcess> helper = ChildProcess::start(ChildOptions::command({testing::AEC_HELPER}), error);
    ASSERT_TRUE(helper) << error;
    std::thread writer([&helper, &input] {
        for (std::size_t i = 0; i < input.size(); ++i) {
            if (!helper->writeAll(&input[i], 1)) return;
            if (i % 97 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        helper->closeStdin();
    });
    std::string trickled(atOnce.out.size(), '\0');
    const bool complete = helper->readExactly(helper->stdoutFd(), trickled.data(), trickled.size());
    writer.join();
    EXPECT_TRUE(complete);
    EXPECT_EQ(helper->wait(), tools::ExitStatus::withCode(0));
    EXPECT_TRUE(trickled == atOnce.out) << "the output differs when the input arrives byte by byte";
}

long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

TEST(FilterResilience, AnHourOfAudioKeepsMemoryFlat) {
    tools::ignoreBrokenPipeSignal();
    std::string error;
    std::optional<ChildProcess> helper = ChildProcess::start(ChildOptions::command({testing::AEC_HELPER}), error);
    ASSERT_TRUE(helper) << error;
    ASSERT_EQ(helper->readErrLine(), "started\n");
    std::thread statistics([&helper] {
        while (helper->readErrLine()) {
        }
    });
    // A rotating set of distinct frame pairs keeps the module busy without building an hour of audio.
    const std::string pairs = conversation(50);
    constexpr std::size_t HOUR_OF_FRAMES = 360000;
    constexpr std::size_t WARM_UP_FRAMES = 30000;  // five minutes
    std::string output(PACKET, '\0');
    long afterWarmUp = 0;
    for (std::size_t i = 0; i < HOUR_OF_FRAMES; ++i) {
        const char* pair = pairs.data() + (i % 50) * 2 * PACKET;
        ASSERT_TRUE(helper->writeAll(pair, 2 * PACKET)) << "at frame " << i;
        ASSERT_TRUE(helper->readExactly(helper->stdoutFd(), output.data(), PACKET)) << "at frame " << i;
        if (i + 1 == WARM_UP_FRAMES) afterWarmUp = residentKiB(helper->pid());
    }
    const long afterHour = residentKiB(helper->pid());
    helper->closeStdin();
    EXPECT_EQ(helper->wait(), tools::ExitStatus::withCode(0));
    statistics.join();
    ASSERT_GT(afterWarmUp, 0);
    EXPECT_LE(afterHour - afterWarmUp, 256) << "resident memory grew from " << afterWarmUp << " KiB to " << afterHour << " KiB";
}

}  // namespace
}  // namespace zentavo::aec
