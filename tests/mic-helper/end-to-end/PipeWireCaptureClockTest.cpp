// The capture's time on a real PipeWire server: its clock lines against a player that knows when
// its click plays, and what a host that stalls gets afterwards.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <thread>

#include "AudioServer.h"
#include "BrokenPipe.h"
#include "HelperPaths.h"
#include "RunningCapture.h"
#include "ToneMeasure.h"
#include "zentavo/protocol/CaptureLines.h"

namespace zentavo::testing {
namespace {

using client::ChildProcess;
using client::ExitStatus;
using protocol::CaptureLine;

constexpr double OUTPUT_RATE = 16000.0;
constexpr float CLICK_THRESHOLD = 0.3f;

const AudioServer& server() { return AudioServer::suite(); }

RunningCapture captureWith(const std::map<std::string, std::string>& environment) {
    client::ChildOptions options = server().options({MIC_HELPER, "capture-incoming", ""});
    for (const auto& [name, value] : environment) options.environment[name] = value;
    return RunningCapture(options);
}

// The standard error lines of kind `kind`, in order.
std::vector<CaptureLine> linesOf(const std::vector<std::string>& lines, CaptureLine::Kind kind) {
    std::vector<CaptureLine> found;
    for (const std::string& line : lines) {
        CaptureLine parsed = protocol::parseCaptureLine(line);
        if (parsed.kind == kind) found.push_back(std::move(parsed));
    }
    return found;
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line + "\n");
    return lines;
}

TEST(PipeWireCaptureClock, AClickIsFoundAtTheTimeItsFramesCarry) {
    testing::ignoreBrokenPipeSignal();
    RunningCapture capture = captureWith({{"ZENTAVO_CAPTURE_CLOCK", "1"}});
    ASSERT_TRUE(capture.child);
    ASSERT_TRUE(capture.waitStarted());
    capture.readSamples(4000);
    std::string error;
    std::optional<ChildProcess> player = ChildProcess::start(server().options({ZENTAVO_CLICK_PLAYER_PATH}), error);
    ASSERT_TRUE(player) << error;
    // The clicks come a second apart from about a second after the player starts; the capture is
    // read in real time meanwhile, from the sample after those already read. The first click it
    // holds is matched with the nearest one the player says it played: a capture that took a
    // while to hear the player (on a loaded machine) has missed the first ones.
    const std::size_t readBefore = 4000;
    const std::vector<float> samples = capture.readSamples(static_cast<std::size_t>(5.5 * OUTPUT_RATE));
    std::vector<unsigned long long> clickedAt;
    while (const std::optional<std::string> said = player->readErrLine(std::chrono::seconds(10))) {
        unsigned long long at = 0;
        ASSERT_EQ(std::sscanf(said->c_str(), "click at %llu ns", &at), 1) << *said;
        clickedAt.push_back(at);
    }
    ASSERT_FALSE(clickedAt.empty()) << "the player did not click";
    EXPECT_EQ(player->waitFor(std::chrono::seconds(10)), ExitStatus::withCode(0));
    capture.child->signal(SIGTERM);
    EXPECT_EQ(capture.child->waitFor(std::chrono::seconds(5)), ExitStatus::withCode(0));
    std::vector<std::string> lines = capture.lines;
    for (std::string& line : splitLines(capture.remainingErr())) lines.push_back(std::move(line));

    const auto click = std::find_if(samples.begin(), samples.end(), [](float sample) { return std::fabs(sample) > CLICK_THRESHOLD; });
    ASSERT_NE(click, samples.end()) << "no click in the capture";
    const auto sample = static_cast<std::uint64_t>(readBefore + static_cast<std::size_t>(click - samples.begin()));
    // The latest clock line at or before the click's sample, and 16 kHz from it.
    const std::vector<CaptureLine> clocks = linesOf(lines, CaptureLine::Kind::Clock);
    ASSERT_FALSE(clocks.empty());
    const CaptureLine* base = nullptr;
    for (const CaptureLine& clock : clocks) {
        if (clock.sample <= sample) base = &clock;
    }
    ASSERT_NE(base, nullptr);
    const double at = static_cast<double>(base->nanoseconds) + static_cast<double>(sample - base->sample) / OUTPUT_RATE * 1e9;
    const auto nearest = std::min_element(clickedAt.begin(), clickedAt.end(), [at](unsigned long long a, unsigned long long b) {
        return std::fabs(at - static_cast<double>(a)) < std::fabs(at - static_cast<double>(b));
    });
    EXPECT_NEAR((at - static_cast<double>(*nearest)) / 1e6, 0.0, 5.0) << "ms, from " << base->line;
}

TEST(PipeWireCaptureClock, AHostThatStallsForFiveSecondsGetsAtMostTheBoundOfOldAudio) {
    testing::ignoreBrokenPipeSignal();
    const std::filesystem::path tone = std::filesystem::temp_directory_path() / ("zentavo-stall-" + std::to_string(::getpid()) + ".wav");
    writeToneWav(tone, 440.0, 48000, 2, 30.0, 0.25);
    std::optional<ChildProcess> player = server().play(tone);
    ASSERT_TRUE(player);
    RunningCapture capture = captureWith({});
    ASSERT_TRUE(capture.child);
    ASSERT_TRUE(capture.waitStarted());
    capture.readSamples(8000);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    // The default bound is 2 s: reading three seconds of audio takes at least one.
    const auto resumed = std::chrono::steady_clock::now();
    capture.readSamples(3 * 16000);
    EXPECT_GE(std::chrono::steady_clock::now() - resumed, std::chrono::milliseconds(900));
    const std::optional<std::string> line = capture.child->readErrLine(std::chrono::seconds(5));
    ASSERT_TRUE(line) << "no line about the stall";
    const CaptureLine dropped = protocol::parseCaptureLine(*line);
    ASSERT_EQ(dropped.kind, CaptureLine::Kind::Dropped) << *line;
    // The stall, less the pipe's share and what the capture keeps after a drop.
    EXPECT_GT(dropped.seconds, 2.5) << *line;
    EXPECT_LT(dropped.seconds, 4.6) << *line;
    capture.child->signal(SIGTERM);
    EXPECT_EQ(capture.child->waitFor(std::chrono::seconds(5)), ExitStatus::withCode(0));
    player->signal(SIGTERM);
    player->waitFor(std::chrono::seconds(5));
    std::filesystem::remove(tone);
}

}  // namespace
}  // namespace zentavo::testing
