// The capture follows the user's output: a changed default output, a device that goes away and a
// tap device that stops delivering each make it build its device again and carry on, or end it
// with an error line when it cannot.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "RunningCapture.h"
#include "SimulatedMachine.h"
#include "ToneMeasure.h"

namespace zentavo::testing {
namespace {

using client::ExitStatus;
using nlohmann::json;

json twoOutputs() {
    json machine = machineWithDevices(json::parse(R"([
      {"id": 91, "uid": "BuiltInSpeakerDevice", "name": "MacBook Pro Speakers", "inputBuffers": 0},
      {"id": 92, "uid": "AirPodsDevice", "name": "AirPods", "inputBuffers": 1}])"));
    machine["defaultOutput"] = 91;
    machine["processes"] = json::parse(R"([{"pid": 501, "object": 200, "tone": 440.0, "amplitude": 0.25}])");
    machine["tap"] = {{"rate", 48000.0}, {"channels", 1}, {"framesPerBuffer", 480}};
    return machine;
}

// Standard error lines until one starts with `prefix` (that one included), each waited for at
// most `limit`.
std::vector<std::string> linesUntil(RunningCapture& capture, const std::string& prefix,
                                    std::chrono::milliseconds limit = std::chrono::seconds(8)) {
    std::vector<std::string> read;
    while (std::optional<std::string> line = capture.child->readErrLine(limit)) {
        read.push_back(*line);
        if (line->rfind(prefix, 0) == 0) break;
    }
    return read;
}

// The longest run of samples that are exactly zero, in seconds of output.
double longestSilence(const std::vector<float>& samples) {
    std::size_t longest = 0, run = 0;
    for (const float sample : samples) {
        run = sample == 0.0f ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return static_cast<double>(longest) / 16000.0;
}

std::vector<json> opsNamed(const SimulatedMachine& machine, const std::string& op) {
    std::vector<json> found;
    for (const json& line : machine.callLog()) {
        if (line["op"] == op) found.push_back(line);
    }
    return found;
}

TEST(CaptureFollowsOutput, ANewDefaultOutputGetsANewAggregateAndTheStreamGoesOn) {
    SimulatedMachine machine(twoOutputs());
    RunningCapture capture(machine.helperOptions({"capture-incoming", "777"}));
    ASSERT_TRUE(capture.waitStarted());
    capture.readSamples(8000);
    json state = machine.state();
    state["defaultOutput"] = 92;  // headphones connected
    machine.replace(state);
    // The time the change takes is silence in the stream, which keeps the clock's pace.
    const std::vector<float> across = capture.readSamples(3 * 16000);
    const std::vector<std::string> lines = linesUntil(capture, "device rebuilt:");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "device rebuilt: over AirPodsDevice, because the default output changed\n");
    EXPECT_LT(longestSilence(across), 1.0);
    EXPECT_NEAR(toneAmplitude(std::vector<float>(across.end() - 16000, across.end()), 440.0), 0.25, 0.02);

    const std::vector<json> made = opsNamed(machine, "AudioHardwareCreateAggregateDevice");
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made[1]["description"]["master"], "AirPodsDevice");
    EXPECT_NE(made[1]["description"]["uid"], made[0]["description"]["uid"]);
    EXPECT_EQ(opsNamed(machine, "AudioDeviceStop").size(), 1u);
    EXPECT_EQ(opsNamed(machine, "AudioHardwareDestroyAggregateDevice").size(), 1u);
    // The headphones' own input (its microphone) is never what the capture reads.
    EXPECT_LT(toneAmplitude(std::vector<float>(across.end() - 16000, across.end()), 2000.0), 0.01);
    capture.child->signal(SIGTERM);
    EXPECT_EQ(capture.child->waitFor(std::chrono::seconds(5)), ExitStatus::withCode(0));
}

TEST(CaptureFollowsOutput, ATapDeviceThatStopsDeliveringIsMadeAgain) {
    SimulatedMachine machine(twoOutputs());
    RunningCapture capture(machine.helperOptions({"capture-incoming", "777"}));
    ASSERT_TRUE(capture.waitStarted());
    capture.readSamples(8000);
    json state = machine.state();
    state["tap"]["stalled"] = true;
    machine.replace(state);
    const std::vector<std::string> lines = linesUntil(capture, "device rebuilt:");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "device rebuilt: over BuiltInSpeakerDevice, because no audio came from the tap for 1 s\n");
    state["tap"]["stalled"] = false;
    machine.replace(state);
    // What was pending, the stall given as silence, then the tone again.
    const std::vector<float> after = capture.readSamples(4 * 16000);
    EXPECT_NEAR(toneAmplitude(std::vector<float>(after.end() - 8000, after.end()), 440.0), 0.25, 0.02);
    capture.child->signal(SIGTERM);
    EXPECT_EQ(capture.child->waitFor(std::chrono::seconds(5)), ExitStatus::withCode(0));
}

// What cannot be mended ends the capture with its error line and status 1, never a capture that
// goes silent for good.
TEST(CaptureFollowsOutput, WhatCannotBeMadeAgainEndsTheCapture) {
    struct Case {
        const char* name;
        std::function<void(json&)> change;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"output device removed, no default left",
         [](json& state) {
             state["devices"].erase(0);
             state["devices"].erase(0);
             state["defaultOutput"] = 0;
         },
         "error: default output uid failed: -1\n"},
        {"a tap device that never delivers again", [](json& state) { state["tap"]["stalled"] = true; },
         "error: tap IO failed: 1937010544\n"},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        SimulatedMachine machine(twoOutputs());
        RunningCapture capture(machine.helperOptions({"capture-incoming", "777"}));
        ASSERT_TRUE(capture.waitStarted());
        capture.readSamples(8000);
        json state = machine.state();
        each.change(state);
        machine.replace(state);
        // The samples still coming are read on a thread of their own, so that the capture never
        // waits on a full pipe.
        std::thread drain([&capture] { capture.readSamplesWithin(16000 * 30, std::chrono::seconds(20)); });
        const std::vector<std::string> lines = linesUntil(capture, "error:", std::chrono::seconds(15));
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), each.error);
        EXPECT_EQ(capture.child->waitFor(std::chrono::seconds(5)), ExitStatus::withCode(1));
        drain.join();
    }
}

}  // namespace
}  // namespace zentavo::testing
