// capture-incoming as the host runs it, on simulated machines whose processes play tones.

#include <gtest/gtest.h>
#include <signal.h>
#if defined(__linux__)
#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#endif
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <numbers>
#include <cstdio>
#include <regex>
#include <sstream>
#include <thread>

#include "BrokenPipe.h"
#include "HelperPaths.h"
#include "RunningCapture.h"
#include "SimulatedMachine.h"
#include "ThreadNames.h"
#include "ToneMeasure.h"
#include "zentavo/protocol/CaptureLines.h"

namespace zentavo::testing {
namespace {

using nlohmann::json;
using client::ChildProcess;
using client::ExitStatus;
using client::Clock;

constexpr double OUTPUT_RATE = 16000.0;

json toneMachine(const json& tap) {
    json machine = machineWithDevices(json::parse(R"([
      {"id": 91, "uid": "BuiltInSpeakerDevice", "name": "MacBook Pro Speakers", "inputBuffers": 0}])"));
    machine["defaultOutput"] = 91;
    machine["processes"] = json::parse(R"([
      {"pid": 501, "object": 200, "tone": 440.0, "amplitude": 0.25},
      {"pid": 502, "object": 201, "tone": 1000.0, "amplitude": 0.25},
      {"pid": 777}])");
    machine["tap"] = tap;
    return machine;
}

json tap48k() { return {{"rate", 48000.0}, {"channels", 2}, {"framesPerBuffer", 480}}; }

// Phase of the `frequency` component of the 160 samples from `start` on, in radians.
double tonePhase(const std::vector<float>& samples, std::size_t start, double frequency) {
    double real = 0.0, imaginary = 0.0;
    for (std::size_t n = 0; n < 160; ++n) {
        const double angle = 2.0 * std::numbers::pi * frequency * static_cast<double>(n) / OUTPUT_RATE;
        real += samples[start + n] * std::cos(angle);
        imaginary -= samples[start + n] * std::sin(angle);
    }
    return std::atan2(imaginary, real);
}

TEST(Capture, StreamsTheToneOfTheIncludedProcessOnly) {
    SimulatedMachine machine(toneMachine(tap48k()));
    RunningCapture capture(machine.helperOptions({"capture-incoming", "502,12345"}));
    ASSERT_TRUE(capture.waitStarted());
    EXPECT_EQ(capture.lines, (std::vector<std::string>{"excluding 1 of 2 pids (rest have no audio objects), mute=false\n",
                                                       "tap format: 48000.0 Hz, 2 ch\n", "started\n"}));
    capture.readSamples(1600);  // let the stream settle
    const std::vector<float> second = capture.readSamples(16000);
    EXPECT_NEAR(toneAmplitude(second, 440.0), 0.25, 0.02);
    EXPECT_LT(toneAmplitude(second, 1000.0), 0.01);

    const std::vector<json> log = machine.callLog();
    const auto tap = std::find_if(log.begin(), log.end(), [](const json& l) { return l["op"] == "AudioHardwareCreateProcessTap"; });
    ASSERT_NE(tap, log.end());
    EXPECT_EQ((*tap)["tap"], json::parse(R"({"name": "Zentavo Incoming Tap", "private": true, "muteBehavior": 0, "exclude": [201]})"));
    const auto aggregate = std::find_if(log.begin(), log.end(), [](const json& l) { return l["op"] == "AudioHardwareCreateAggregateDevice"; });
    ASSERT_NE(aggregate, log.end());
    const json description = (*aggregate)["description"];
    EXPECT_EQ(description.size(), 8u);
    EXPECT_EQ(description["uid"], "com.zentavo.tap." + std::to_string(capture.child->pid()) + ".1")
        << "private to the process: a second capture never collides with it";
    EXPECT_EQ(description["name"], "Zentavo Tap");
    EXPECT_EQ(description["master"], "BuiltInSpeakerDevice");
    EXPECT_EQ(description["subdevices"], json::parse(R"([{"uid": "BuiltInSpeakerDevice"}])"));
    EXPECT_EQ(description["private"], true);
    EXPECT_EQ(description["stacked"], false);
    EXPECT_EQ(description["tapautostart"], false) << "starting the device never waits for a process to play";
    ASSERT_EQ(description["taps"].size(), 1u);
    EXPECT_EQ(description["taps"][0]["drift"], true);
    EXPECT_TRUE(std::regex_match(description["taps"][0]["uid"].get<std::string>(),
                                 std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));
    EXPECT_EQ(machine.state()["devices"].size(), 1u) << "private objects never reach the machine file";
}

// A profiler or a debugger tells the capture's threads apart: the one that writes the stream, and
// the simulated device's IO thread and its settings watcher; no thread idles beside them.
TEST(Capture, ItsThreadsAreNamedForTheirJobs) {
    SimulatedMachine machine(toneMachine(tap48k()));
    RunningCapture capture(machine.helperOptions({"capture-incoming", "502"}));
    ASSERT_TRUE(capture.waitStarted());
    capture.readSamples(1600);
    EXPECT_TRUE(threadsNamedForTheirJobs(capture.child->pid(), 3));
}

// A host usually starts its own sounds after the capture: the processes it lists have no audio
// objects yet. Each is left out from the moment it gains one; others that start are heard.
TEST(Capture, LeavesOutListedProcessesThatStartPlayingLaterAndHearsOthersThatStart) {
    json state = toneMachine(tap48k());
    state["processes"] = json::parse(R"([{"pid": 501, "object": 200, "tone": 440.0, "amplitude": 0.25}, {"pid": 777}])");
    SimulatedMachine machine(state);
    RunningCapture capture(machine.helperOptions({"capture-incoming", "777,778"}));
    ASSERT_TRUE(capture.waitStarted());
    EXPECT_EQ(capture.lines.front(), "excluding 0 of 2 pids (rest have no audio objects), mute=false\n");
    capture.readSamples(8000);

    state["processes"] = json::parse(R"([{"pid": 501, "object": 200, "tone": 440.0, "amplitude": 0.25},
      {"pid": 777, "object": 201, "tone": 1000.0, "amplitude": 0.25},
      {"pid": 888, "object": 202, "tone": 660.0, "amplitude": 0.25}])");
    machine.replace(state);
    const std::vector<float> after = capture.readSamples(3 * 16000);
    for (std::size_t start = 0; start + 1600 <= after.size(); start += 1600) {
        const std::vector<float> window(after.begin() + static_cast<std::ptrdiff_t>(start),
                                        after.begin() + static_cast<std::ptrdiff_t>(start + 1600));
        ASSERT_LT(toneAmplitude(window, 1000.0), 0.01) << "the listed process was heard " << start / 16 << " ms after it started";
    }
    const std::vector<float> last(after.end() - 16000, after.end());
    EXPECT_NEAR(toneAmplitude(last, 660.0), 0.25, 0.02) << "a process that is not listed is heard once it starts";
    EXPECT_NEAR(toneAmplitude(last, 440.0), 0.25, 0.02);

    // Then the second listed process starts: it is left out too, and no line says so.
    state["processes"].push_back({{"pid", 778}, {"object", 203}, {"tone", 1500.0}, {"amplitude", 0.25}});
    machine.replace(state);
    const std::vector<float> later = capture.readSamples(2 * 16000);
    EXPECT_LT(toneAmplitude(later, 1500.0), 0.01);
    ASSERT_EQ(::kill(capture.child->pid(), SIGTERM), 0);
    EXPECT_EQ(capture.remainingErr(), "");

    const std::vector<json> log = machine.callLog();
    std::vector<json> changes;
    for (const json& line : log) {
        if (line["op"] == "AudioObjectAddPropertyListenerBlock") {
            EXPECT_TRUE(line["selector"] == "prs#" || line["selector"] == "dOut" || line["selector"] == "dev#") << line;
            EXPECT_EQ(line["status"], 0);
        }
        if (line["op"] == "AudioObjectSetPropertyData" && line["selector"] == "tdsc") changes.push_back(line["tap"]["exclude"]);
    }
    EXPECT_EQ(changes, (std::vector<json>{json::array({201}), json::array({201, 203})}));
}

TEST(Capture, ALateExclusionThatThePlatformRefusesIsReported) {
    json state = toneMachine(tap48k());
    state["processes"] = json::parse(R"([{"pid": 777}])");
    state["failures"] = {{"AudioObjectSetPropertyData", 1852797029}};
    SimulatedMachine machine(state);
    RunningCapture capture(machine.helperOptions({"capture-incoming", "777"}));
    ASSERT_TRUE(capture.waitStarted());
    state["processes"] = json::parse(R"([{"pid": 777, "object": 201, "tone": 1000.0, "amplitude": 0.25}])");
    machine.replace(state);
    EXPECT_EQ(capture.child->readErrLine(std::chrono::seconds(5)),
              "late exclusion failed: 1852797029; a listed process that starts playing later may be heard\n");
    capture.readSamples(8000);
    EXPECT_NEAR(toneAmplitude(capture.readSamples(16000), 1000.0), 0.25, 0.02) << "the platform kept hearing it";
}

TEST(Capture, FollowsATapWhoseFramesArriveAtAnotherRateWithoutABreakInTheStream) {
    json machineState = toneMachine({{"rate", 48000.0}, {"actualRate", 44100.0}, {"channels", 1}, {"framesPerBuffer", 441}});
    machineState["processes"][0]["tone"] = 1000.0;
    SimulatedMachine machine(machineState);
    RunningCapture capture(machine.helperOptions({"capture-incoming", "502", "mute"}));
    ASSERT_TRUE(capture.waitStarted());
    EXPECT_EQ(capture.lines.front(), "excluding 1 of 1 pids (rest have no audio objects), mute=true\n");
    // 1.5 s of output: the change is confirmed after about 0.2 s, well inside it.
    const std::vector<float> stream = capture.readSamples(24000);
    EXPECT_EQ(capture.child->readErrLine(std::chrono::seconds(5)), "capture sample rate changed: 44100.0 Hz\n");
    // After the change the tone is at its true pitch, not 44.1/48 of it.
    const std::vector<float> tail(stream.end() - 12000, stream.end());
    EXPECT_NEAR(toneAmplitude(tail, 1000.0), 0.25, 0.02);
    EXPECT_LT(toneAmplitude(tail, 1000.0 * 44100.0 / 48000.0), 0.02);
    // Every 10 ms of the stream carries the tone (RMS 0.18): no gap, no silence, no spike.
    for (std::size_t start = 160; start + 160 <= stream.size(); start += 160) {
        double energy = 0.0;
        for (std::size_t n = start; n < start + 160; ++n) energy += static_cast<double>(stream[n]) * stream[n];
        EXPECT_GT(std::sqrt(energy / 160.0), 0.12) << "quiet stretch at sample " << start;
    }
    for (std::size_t n = 0; n < stream.size(); ++n) ASSERT_LE(std::fabs(stream[n]), 0.26f) << "spike at sample " << n;
}

TEST(Capture, FollowsTheDevicesRateWhenItChangesDuringTheCapture) {
    // As when headphones are plugged in: the machine's tap starts at 48 kHz and its frames arrive
    // at 44.1 kHz from some moment on. The stream stays one continuous 16 kHz stream.
    json machineState = toneMachine({{"rate", 48000.0}, {"channels", 2}, {"framesPerBuffer", 480}});
    machineState["processes"] = json::parse(R"([{"pid": 501, "object": 200, "tone": 1000.0, "amplitude": 0.25}])");
    SimulatedMachine machine(machineState);
    RunningCapture capture(machine.helperOptions({"capture-incoming", ""}));
    ASSERT_TRUE(capture.waitStarted());
    const std::vector<float> before = capture.readSamples(8000);
    machineState["tap"] = {{"rate", 44100.0}, {"channels", 2}, {"framesPerBuffer", 441}};
    machine.replace(machineState);

    const std::vector<float> after = capture.readSamples(24000);
    EXPECT_EQ(capture.child->readErrLine(std::chrono::seconds(5)), "capture sample rate changed: 44100.0 Hz\n");
    std::vector<float> stream = before;
    stream.insert(stream.end(), after.begin(), after.end());
    for (std::size_t start = 160; start + 160 <= stream.size(); start += 160) {
        double energy = 0.0;
        for (std::size_t n = start; n < start + 160; ++n) energy += static_cast<double>(stream[n]) * stream[n];
        EXPECT_GT(std::sqrt(energy / 160.0), 0.12) << "quiet stretch at sample " << start;
    }
    const std::vector<float> tail(stream.end() - 8000, stream.end());
    EXPECT_NEAR(toneAmplitude(tail, 1000.0), 0.25, 0.02) << "at its true pitch once the change is followed";
}

// Only a plain Linux build can tell how much memory a process holds: the figure comes from /proc,
// and sanitizer runtimes keep freed memory and shadow every byte.
#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define ZENTAVO_MEMORY_IS_MEASURABLE 1

// Resident memory of a running process, in KiB.
long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}
#endif

TEST(Capture, AStalledReaderCostsBoundedMemoryAndLosesNoAudioForUpToTwoSeconds) {
    // 4 MiB buffers, 47 a second: a reader that stops for three seconds leaves far more audio
    // waiting than the device keeps.
    SimulatedMachine heavy(toneMachine({{"rate", 768000.0}, {"channels", 64}, {"framesPerBuffer", 16384}}));
    RunningCapture stalled(heavy.helperOptions({"capture-incoming", ""}));
    ASSERT_TRUE(stalled.waitStarted());
    std::this_thread::sleep_for(std::chrono::seconds(3));
#if defined(ZENTAVO_MEMORY_IS_MEASURABLE)
    EXPECT_LT(residentKiB(stalled.child->pid()), 160 * 1024);
#endif
    stalled.child->signal(SIGTERM);
    stalled.child->wait();

    // One frame per buffer at 768 kHz: what holds each waiting buffer counts, not its 4 bytes.
    SimulatedMachine tinyFast(toneMachine({{"rate", 768000.0}, {"channels", 1}, {"framesPerBuffer", 1}}));
    RunningCapture crowded(tinyFast.helperOptions({"capture-incoming", ""}));
    ASSERT_TRUE(crowded.waitStarted());
    std::this_thread::sleep_for(std::chrono::seconds(3));
#if defined(ZENTAVO_MEMORY_IS_MEASURABLE)
    EXPECT_LT(residentKiB(crowded.child->pid()), 160 * 1024);
#endif
    crowded.child->signal(SIGTERM);
    crowded.child->wait();

    // Buffers of 4 frames at 48 kHz: a stall of almost two seconds (more than the pipe holds) is
    // held, not dropped. A dropped buffer would shift the tone's phase; every 10 ms of the stream
    // holds exactly ten periods of it, so the phase must stay the same from block to block.
    json tinyState = toneMachine({{"rate", 48000.0}, {"channels", 1}, {"framesPerBuffer", 4}});
    tinyState["processes"] = json::parse(R"([{"pid": 501, "object": 200, "tone": 1000.0, "amplitude": 0.25}])");
    SimulatedMachine tiny(tinyState);
    RunningCapture paused(tiny.helperOptions({"capture-incoming", ""}));
    ASSERT_TRUE(paused.waitStarted());
    std::this_thread::sleep_for(std::chrono::milliseconds(1900));
    const std::vector<float> stream = paused.readSamples(40000);
    const double settled = tonePhase(stream, 1600, 1000.0);
    for (std::size_t start = 1600; start + 160 <= stream.size(); start += 160) {
        const double shift = std::remainder(tonePhase(stream, start, 1000.0) - settled, 2.0 * std::numbers::pi);
        ASSERT_LT(std::fabs(shift), 0.1) << "audio lost before sample " << start;
    }
    paused.child->signal(SIGTERM);
    EXPECT_EQ(paused.child->wait(), ExitStatus::withCode(0));
    EXPECT_EQ(paused.remainingErr(), "") << "no rate change";
}

TEST(Capture, ADeviceThatSlowsToACrawlAndRecoversPlaysOnInRealTime) {
    json state = toneMachine(tap48k());
    SimulatedMachine machine(state);
    RunningCapture capture(machine.helperOptions({"capture-incoming", "502"}));
    ASSERT_TRUE(capture.waitStarted());
    capture.readSamples(1600);
    // One frame a second: a buffer would take eight minutes to fill.
    json crawling = state;
    crawling["tap"]["actualRate"] = 1.0;
    machine.replace(crawling);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    machine.replace(state);

    // Two seconds of audio (the pipe holds at most one of them) take about two seconds to come:
    // neither a stream that stays silent nor one that runs at many times real time.
    std::vector<float> stream;
    std::atomic<bool> done{false};
    const auto reading = std::chrono::steady_clock::now();
    std::thread reader([&] {
        stream = capture.readSamples(32000);
        done = true;
    });
    const pid_t pid = capture.child->pid();
    std::thread guard([&] {
        for (int i = 0; i < 150 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!done) ::kill(pid, SIGKILL);  // silent for good: end the read
    });
    reader.join();
    guard.join();
    const auto elapsed = std::chrono::steady_clock::now() - reading;
    EXPECT_GT(elapsed, std::chrono::milliseconds(800)) << "faster than real time";
    ASSERT_EQ(stream.size(), 32000u);
    EXPECT_NEAR(toneAmplitude(std::vector<float>(stream.end() - 8000, stream.end()), 440.0), 0.25, 0.02);
    capture.child->signal(SIGTERM);
    capture.child->wait();
}

TEST(Capture, HearsTheTapNeverTheMicrophoneOfTheOutputDevice) {
    // A headset as the default output: the tap's aggregate device begins with its microphone.
    json state = toneMachine(tap48k());
    state["devices"][0]["inputBuffers"] = 1;
    SimulatedMachine machine(state);
    RunningCapture capture(machine.helperOptions({"capture-incoming", "502"}));
    ASSERT_TRUE(capture.waitStarted());
    capture.readSamples(1600);
    const std::vector<float> second = capture.readSamples(16000);
    EXPECT_NEAR(toneAmplitude(second, 440.0), 0.25, 0.02);
    EXPECT_LT(toneAmplitude(second, 2000.0), 0.01) << "the headset's microphone";
    // The microphone's stream is not even used by the IO procedure.
    const std::vector<json> log = machine.callLog();
    const auto usage = std::find_if(log.begin(), log.end(), [](const json& l) { return l.value("selector", "") == "suse"; });
    ASSERT_NE(usage, log.end());
    EXPECT_EQ((*usage)["data"], json::parse("[false, true]"));
    EXPECT_EQ((*usage)["status"], 0);
}

TEST(Capture, ARefusedStreamUsageIsReportedAndTheTapStillHeard) {
    json state = toneMachine(tap48k());
    state["devices"][0]["inputBuffers"] = 1;
    state["failures"] = {{"AudioObjectSetPropertyData", 1852797029}};
    SimulatedMachine machine(state);
    RunningCapture capture(machine.helperOptions({"capture-incoming", "502"}));
    ASSERT_TRUE(capture.waitStarted());
    EXPECT_NE(std::find(capture.lines.begin(), capture.lines.end(),
                        "stream usage refused: 1852797029; the output device's own inputs may be opened too\n"),
              capture.lines.end());
    capture.readSamples(1600);
    EXPECT_NEAR(toneAmplitude(capture.readSamples(16000), 440.0), 0.25, 0.02);
    capture.child->signal(SIGTERM);
    capture.child->wait();
}

TEST(Capture, AMachineFileHeldByAnotherProcessNeverStallsTheTap) {
    // The file changes and another process then holds its lock for 4 s: the tap keeps its
    // settings and keeps delivering in real time, and says nothing about the lock.
    SimulatedMachine machine(toneMachine(tap48k()));
    RunningCapture capture(machine.helperOptions({"capture-incoming", "502"}));
    ASSERT_TRUE(capture.waitStarted());
    capture.readSamples(1600);
    json changed = machine.state();
    changed["comment"] = "touched";
    std::ofstream(machine.machinePath()) << changed.dump();
    const int fd = ::open(machine.machinePath().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    const auto locked = std::chrono::steady_clock::now();
    const std::optional<std::vector<float>> during = capture.readSamplesWithin(32000, std::chrono::seconds(10));  // 2 s of audio
    const auto elapsed = std::chrono::steady_clock::now() - locked;
    std::this_thread::sleep_until(locked + std::chrono::seconds(4));
    ::flock(fd, LOCK_UN);
    ::close(fd);
    ASSERT_TRUE(during);
    EXPECT_LT(elapsed, std::chrono::milliseconds(3500)) << "the tap waited for the file's lock";
    EXPECT_NEAR(toneAmplitude(*during, 440.0), 0.25, 0.02);
    capture.child->signal(SIGTERM);
    capture.child->wait();
    std::string rest;
    while (std::optional<std::string> line = capture.child->readErrLine()) rest += *line;
    EXPECT_EQ(rest.find("locked"), std::string::npos) << rest;
}

TEST(Capture, ATapBufferLongerThanTheBacklogBoundIsStillDelivered) {
    // 65536 frames at 16 kHz: one buffer every 4.1 s, longer than the 2 s bound on waiting audio.
    SimulatedMachine machine(toneMachine({{"rate", 16000.0}, {"channels", 1}, {"framesPerBuffer", 65536}}));
    RunningCapture capture(machine.helperOptions({"capture-incoming", "502"}));
    ASSERT_TRUE(capture.waitStarted());
    const std::optional<std::vector<float>> first = capture.readSamplesWithin(65536, std::chrono::seconds(15));
    ASSERT_TRUE(first) << "no audio from a device with 4 s buffers";
    EXPECT_NEAR(toneAmplitude(std::vector<float>(first->begin() + 1600, first->begin() + 17600), 440.0), 0.25, 0.02);
    capture.child->signal(SIGTERM);
    capture.child->wait();
}

TEST(Capture, NoRateChangeIsReportedOnABusyMachineOrBesideDeviceCommands) {
    // The rate is measured on the device's clock, so neither the capture's own lateness (both
    // cores busy) nor device commands that change the machine file (which the device re-reads
    // under its lock) make the stream look slower.
    json state = toneMachine(tap48k());
    state["devices"].push_back({{"id", 73}, {"uid", "mic-a"}, {"name", "Microphone A"}, {"inputBuffers", 1}});
    state["devices"].push_back({{"id", 74}, {"uid", "mic-b"}, {"name", "Microphone B"}, {"inputBuffers", 1}});
    SimulatedMachine machine(state);
    RunningCapture capture(machine.helperOptions({"capture-incoming", "502"}));
    ASSERT_TRUE(capture.waitStarted());
    std::atomic<bool> busy{true};
    std::vector<std::thread> load;
    for (int i = 0; i < 2; ++i) {
        load.emplace_back([&busy] {
            volatile std::uint64_t spin = 0;
            while (busy) spin = spin + 1;
        });
    }
    load.emplace_back([&] {
        for (int i = 0; busy; ++i) machine.run({"set-input-default", i % 2 ? "mic-a" : "mic-b"});
    });
    std::vector<float> stream;
    for (int second = 0; second < 6; ++second) {
        const std::vector<float> block = capture.readSamples(16000);
        stream.insert(stream.end(), block.begin(), block.end());
    }
    busy = false;
    for (std::thread& thread : load) thread.join();
    capture.child->signal(SIGTERM);
    EXPECT_EQ(capture.child->wait(), ExitStatus::withCode(0));
    EXPECT_EQ(capture.remainingErr(), "") << "no rate change";
    EXPECT_NEAR(toneAmplitude(std::vector<float>(stream.end() - 16000, stream.end()), 440.0), 0.25, 0.02);
}

TEST(Capture, StopSignalsEndItWithStatusZeroAndNothingMore) {
    SimulatedMachine machine(toneMachine(tap48k()));
    for (const int signal : {SIGTERM, SIGINT}) {
        RunningCapture capture(machine.helperOptions({"capture-incoming", ""}));
        ASSERT_TRUE(capture.waitStarted());
        EXPECT_EQ(capture.lines.front(), "excluding 0 of 0 pids (rest have no audio objects), mute=false\n");
        capture.readSamples(160);
        capture.child->signal(signal);
        EXPECT_EQ(capture.child->wait(), ExitStatus::withCode(0)) << signal;
        EXPECT_EQ(capture.remainingErr(), "") << signal;
    }
}

TEST(Capture, AStopWhileItStartsEndsItWithStatusZeroOnceStarted) {
    SimulatedMachine machine(toneMachine(tap48k()));
    std::string error;
    std::optional<ChildProcess> child = ChildProcess::start(machine.helperOptions({"capture-incoming", "501"}), error);
    ASSERT_TRUE(child) << error;
    // Its first call to the audio system: it is starting the capture, its stop handlers not yet in place.
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
    while (machine.callLog().empty() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_FALSE(machine.callLog().empty());
    child->signal(SIGTERM);
    EXPECT_EQ(child->waitFor(std::chrono::seconds(20)), ExitStatus::withCode(0));
}

#if defined(__linux__)  // F_SETPIPE_SZ
TEST(Capture, AReaderSlowerThanRealTimeLosesAudioButNotTheRate) {
    SimulatedMachine machine(toneMachine(tap48k()));
    RunningCapture capture(machine.helperOptions({"capture-incoming", "501"}));
    ASSERT_TRUE(capture.child);
    // A small pipe, so that the capture's backlog (and then its dropping of cycles) comes soon.
    ::fcntl(capture.child->stdoutFd(), F_SETPIPE_SZ, 4096);
    ASSERT_TRUE(capture.waitStarted());
    // A third of real time for 10 s: the capture's bound is met after about 3 s, and audio is
    // dropped from then on, which a rate measured from delivered frames takes for a lower rate.
    for (int step = 0; step < 100; ++step) {
        ASSERT_TRUE(capture.readSamplesWithin(533, std::chrono::seconds(10)));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    capture.child->signal(SIGTERM);
    EXPECT_EQ(capture.child->waitFor(std::chrono::seconds(10)), ExitStatus::withCode(0));
    std::istringstream rest(capture.remainingErr());
    for (std::string line; std::getline(rest, line);) {
        EXPECT_TRUE(line.starts_with("dropped: ")) << "only drops, no rate change: " << line;
    }
}

TEST(Capture, AReaderThatStopsForFiveSecondsGetsAtMostTheBoundOfOldAudioAndLearnsHowMuch) {
    // The tone changes while the reader has stopped: what comes after the stall is the newest
    // audio (the new tone), not the audio of the moment the reader stopped. Of the old audio the
    // reader gets no more than the bound, so reading the bound and a second more takes about a
    // second (an unbounded capture hands over all five at once). The dropped line gives the rest:
    // the stall, less what the pipe took before it filled and what the capture keeps after a drop
    // (half of the bound less the pipe's share).
    struct Case {
        const char* setting;  // of the backlog variable, or none
        double boundSeconds;
        double droppedAtLeast, droppedAtMost;
    };
    for (const Case& bound : {Case{nullptr, 2.0, 3.6, 4.6}, Case{"500", 0.5, 4.3, 5.0}}) {
        SCOPED_TRACE(bound.setting ? bound.setting : "default");
        json state = toneMachine({{"rate", 96000.0}, {"channels", 1}, {"framesPerBuffer", 480}});
        state["processes"] = json::parse(R"([{"pid": 501, "object": 200, "tone": 440.0, "amplitude": 0.25}])");
        SimulatedMachine machine(state);
        client::ChildOptions options = machine.helperOptions({"capture-incoming", ""});
        if (bound.setting) options.environment["ZENTAVO_CAPTURE_BACKLOG_MS"] = bound.setting;
        RunningCapture capture(options);
        ASSERT_TRUE(capture.child);
        ASSERT_TRUE(capture.waitStarted());
        ::fcntl(capture.child->stdoutFd(), F_SETPIPE_SZ, 4096);  // the pipe holds 64 ms from here
        EXPECT_NEAR(toneAmplitude(capture.readSamples(8000), 440.0), 0.25, 0.05);
        const auto stopped = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        state["processes"][0]["tone"] = 880.0;
        machine.replace(state);
        std::this_thread::sleep_until(stopped + std::chrono::seconds(5));
        const auto resumed = std::chrono::steady_clock::now();
        const auto count = static_cast<std::size_t>((bound.boundSeconds + 1.0) * 16000.0);
        const std::vector<float> after = capture.readSamples(count);
        EXPECT_GE(std::chrono::steady_clock::now() - resumed, std::chrono::milliseconds(900));
        const std::vector<float> newest(after.begin() + 3200, after.end());  // past what the pipe held
        EXPECT_NEAR(toneAmplitude(newest, 880.0), 0.25, 0.05);
        EXPECT_LT(toneAmplitude(newest, 440.0), 0.02);
        // One line, once audio is taken again.
        std::optional<std::string> line = capture.child->readErrLine();
        ASSERT_TRUE(line);
        double seconds = 0.0;
        ASSERT_EQ(std::sscanf(line->c_str(), "dropped: %lf s of audio that the reader did not take in time", &seconds), 1) << *line;
        EXPECT_GT(seconds, bound.droppedAtLeast) << *line;
        EXPECT_LT(seconds, bound.droppedAtMost) << *line;
        capture.readSamples(16000);
        capture.child->signal(SIGTERM);
        EXPECT_EQ(capture.child->waitFor(std::chrono::seconds(10)), ExitStatus::withCode(0));
        EXPECT_EQ(capture.remainingErr(), "") << "one line per stall, no rate change";
    }
}
#endif

// The clock lines of a capture's standard error, in order.
std::vector<protocol::CaptureLine> clockLines(const std::string& err) {
    std::vector<protocol::CaptureLine> clocks;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
        const protocol::CaptureLine parsed = protocol::parseCaptureLine(line);
        if (parsed.kind == protocol::CaptureLine::Kind::Clock) clocks.push_back(parsed);
    }
    return clocks;
}

std::uint64_t monotonicNanoseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
}

// How far the second of two clock lines lies from where 16 kHz from the first puts it, in seconds.
double clockJump(const protocol::CaptureLine& first, const protocol::CaptureLine& second) {
    const double elapsed = (static_cast<double>(second.nanoseconds) - static_cast<double>(first.nanoseconds)) / 1e9;
    return elapsed - (static_cast<double>(second.sample) - static_cast<double>(first.sample)) / OUTPUT_RATE;
}

TEST(Capture, ClockLinesGiveTheMonotonicTimeOfOutputSamplesAndFollowADrop) {
    SimulatedMachine machine(toneMachine(tap48k()));
    client::ChildOptions options = machine.helperOptions({"capture-incoming", ""});
    options.environment["ZENTAVO_CAPTURE_CLOCK"] = "1";
    const std::uint64_t before = monotonicNanoseconds();
    RunningCapture capture(options);
    ASSERT_TRUE(capture.child);
    ASSERT_TRUE(capture.waitStarted());
    ::fcntl(capture.child->stdoutFd(), F_SETPIPE_SZ, 4096);
    capture.readSamples(2 * 16000 + 800);
    // A stall of 4 s, past the bound: the samples after the drop were captured that much later.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    capture.readSamples(16000);
    const std::uint64_t after = monotonicNanoseconds();
    capture.child->signal(SIGTERM);
    EXPECT_EQ(capture.child->waitFor(std::chrono::seconds(10)), ExitStatus::withCode(0));
    std::string err;
    for (const std::string& line : capture.lines) err += line;
    err += capture.remainingErr();

    const std::vector<protocol::CaptureLine> clocks = clockLines(err);
    ASSERT_GE(clocks.size(), 4u) << err;
    EXPECT_EQ(clocks[0].sample, 0u) << "the first line speaks of the first sample";
    EXPECT_GT(clocks[0].nanoseconds, before);
    EXPECT_LT(clocks.back().nanoseconds, after);
    // About once a second, on the 16 kHz output's own pace, until the drop.
    for (std::size_t i = 1; i < 3; ++i) {
        EXPECT_NEAR(static_cast<double>(clocks[i].sample - clocks[i - 1].sample), 16000.0, 200.0) << clocks[i].line;
        EXPECT_NEAR(clockJump(clocks[i - 1], clocks[i]), 0.0, 0.002) << clocks[i].line;
    }
    // The drop's line, then at once a clock line that has jumped by what was dropped.
    const std::size_t dropped = err.find("dropped: ");
    ASSERT_NE(dropped, std::string::npos) << err;
    const protocol::CaptureLine drop = protocol::parseCaptureLine(err.substr(dropped, err.find('\n', dropped) - dropped));
    const std::size_t next = err.find('\n', dropped) + 1;
    const protocol::CaptureLine resumed = protocol::parseCaptureLine(err.substr(next, err.find('\n', next) - next));
    ASSERT_EQ(resumed.kind, protocol::CaptureLine::Kind::Clock) << err;
    const auto earlier = std::find_if(clocks.rbegin(), clocks.rend(), [&](const protocol::CaptureLine& line) {
        return line.sample < resumed.sample;
    });
    ASSERT_NE(earlier, clocks.rend());
    EXPECT_NEAR(clockJump(*earlier, resumed), drop.seconds, 0.02) << drop.line << " / " << resumed.line;
}

TEST(Capture, AReaderThatHasGoneEndsIt) {
    SimulatedMachine machine(toneMachine(tap48k()));
    // Whatever the broken-pipe signal's disposition in the host, the write that finds no reader
    // ends the capture in order, as a stop does: status 0.
    for (const bool ignored : {false, true}) {
        client::ChildOptions options = machine.helperOptions({"capture-incoming", "501"});
        options.keepBrokenPipeIgnored = ignored;
        testing::ignoreBrokenPipeSignal();
        std::string error;
        std::optional<ChildProcess> child = ChildProcess::start(options, error);
        ASSERT_TRUE(child) << error;
        while (std::optional<std::string> line = child->readErrLine()) {
            if (*line == "started\n") break;
        }
        child->closeStdout();
        EXPECT_EQ(child->waitFor(std::chrono::seconds(5)), ExitStatus::withCode(0));
    }
}

#if defined(__linux__)  // subreapers and /proc
TEST(Capture, EndsWithinTwoSecondsOnceItsParentHasGone) {
    // This test process adopts the orphan, as a service manager or a container's init would.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    SimulatedMachine machine(toneMachine(tap48k()));
    client::ChildOptions launcher = machine.helperOptions({});
    const std::string pidFile = (machine.folder() / "capture.pid").string();
    launcher.arguments = {"/bin/sh", "-c",
                          "\"$0\" capture-incoming 501 >/dev/null 2>\"$1\" & echo $! >\"$2\"; sleep 1",
                          MIC_HELPER, (machine.folder() / "err").string(), pidFile};
    const client::CompletedRun parent = client::runToCompletion(launcher, "");
    ASSERT_EQ(parent.status, ExitStatus::withCode(0));
    const auto orphaned = std::chrono::steady_clock::now();
    pid_t capturePid = 0;
    std::ifstream(pidFile) >> capturePid;
    ASSERT_GT(capturePid, 0);
    int status = 0;
    pid_t done = 0;
    while ((done = ::waitpid(capturePid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() - orphaned < std::chrono::seconds(6)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (done == 0) ::kill(capturePid, SIGKILL);
    ASSERT_EQ(done, capturePid) << "the capture outlived its parent";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_LT(std::chrono::steady_clock::now() - orphaned, std::chrono::milliseconds(3000));
    std::ifstream err(machine.folder() / "err");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(err), {}),
              "excluding 1 of 1 pids (rest have no audio objects), mute=false\ntap format: 48000.0 Hz, 2 ch\nstarted\n");
}

TEST(Capture, EndsWhenTheHostThatNamedItselfDiedBeforeItCouldLook) {
    // The host is gone before the capture starts, and this test process, a subreaper, adopts the
    // capture: its parent then looks alive, but it is not the host the environment names.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    SimulatedMachine machine(toneMachine(tap48k()));
    client::ChildOptions launcher = machine.helperOptions({});
    launcher.arguments = {"/bin/sh", "-c",
                          "ZENTAVO_HOST_PID=$$; export ZENTAVO_HOST_PID; "
                          "(sleep 0.3; exec \"$0\" capture-incoming 501 >/dev/null 2>\"$1\") & echo $!",
                          MIC_HELPER, (machine.folder() / "err").string()};
    const client::CompletedRun host = client::runToCompletion(launcher, "");
    ASSERT_EQ(host.status, ExitStatus::withCode(0));
    const pid_t capturePid = static_cast<pid_t>(std::atol(host.out.c_str()));
    ASSERT_GT(capturePid, 0);
    int status = 0;
    pid_t done = 0;
    const auto start = std::chrono::steady_clock::now();
    while ((done = ::waitpid(capturePid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(8)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (done == 0) ::kill(capturePid, SIGKILL);
    ASSERT_EQ(done, capturePid) << "the capture outlived the host that started it";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // It says why it ended, naming the host.
    std::ifstream err(machine.folder() / "err");
    const std::string lines(std::istreambuf_iterator<char>(err), {});
    EXPECT_NE(lines.find("host gone: process "), std::string::npos) << lines;
    EXPECT_TRUE(lines.ends_with(" is no longer this capture's parent; the capture ends\n")) << lines;
}

// The parent process ID of `pid` from /proc, or 0 when the process is gone (or a zombie).
pid_t parentOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z') return 0;
    return static_cast<pid_t>(std::atol(text.c_str() + close + 4));
}

TEST(Capture, EndsWhenItsParentIsAlreadyGoneWhenItStarts) {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 0), 0);  // so that process 1 adopts the orphan
    SimulatedMachine machine(toneMachine(tap48k()));
    client::ChildOptions launcher = machine.helperOptions({});
    // The shell is gone before the capture starts: the capture begins life as an orphan.
    launcher.arguments = {"/bin/sh", "-c", "(sleep 0.3; exec \"$0\" capture-incoming 501 >/dev/null 2>/dev/null) & echo $!",
                          MIC_HELPER};
    const client::CompletedRun parent = client::runToCompletion(launcher, "");
    ASSERT_EQ(parent.status, ExitStatus::withCode(0));
    const pid_t capturePid = static_cast<pid_t>(std::atol(parent.out.c_str()));
    ASSERT_GT(capturePid, 0);
    if (parentOf(capturePid) != 1) {
        ::kill(capturePid, SIGKILL);
        GTEST_SKIP() << "a subreaper, not process 1, adopted the orphan here";
    }
    const auto start = std::chrono::steady_clock::now();
    while (parentOf(capturePid) != 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(6)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const bool running = parentOf(capturePid) != 0;
    if (running) ::kill(capturePid, SIGKILL);
    EXPECT_FALSE(running) << "the capture runs on with nobody to read it";
}

#endif

TEST(Capture, StartFailuresPrintTheirStepAfterTheLinesBefore) {
    const std::string excluding = "excluding 2 of 2 pids (rest have no audio objects), mute=false\n";
    const std::string format = "tap format: 48000.0 Hz, 2 ch\n";
    struct Case {
        const char* failure;
        std::int64_t status;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"AudioHardwareCreateProcessTap", -66, excluding + "error: AudioHardwareCreateProcessTap failed: -66\n"},
        {"AudioObjectGetPropertyData:tfmt", 1, excluding + "error: get tap format failed: 1\n"},
        {"AudioHardwareCreateAggregateDevice", 1852797029, excluding + format + "error: create aggregate failed: 1852797029\n"},
        {"AudioDeviceCreateIOProcIDWithBlock", 0, excluding + format + "error: create ioproc failed: 0\n"},
        {"AudioDeviceCreateIOProcIDWithBlock", -5, excluding + format + "error: create ioproc failed: -5\n"},
        {"AudioDeviceStart", -10, excluding + format + "error: device start failed: -10\n"},
        {nullptr, 0, excluding + format + "error: default output uid failed: -1\n"},
    };
    for (const Case& c : cases) {
        json state = toneMachine(tap48k());
        if (c.failure) state["failures"] = {{c.failure, c.status}};
        else state["defaultOutput"] = 0;
        SimulatedMachine machine(state);
        const client::CompletedRun run = machine.run({"capture-incoming", "501,501"});
        EXPECT_EQ(run.err, c.err) << (c.failure ? c.failure : "no default output");
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.status, ExitStatus::withCode(1));
    }
}

TEST(Capture, ArgumentsAndAvailabilityAreCheckedFirst) {
    json noTaps = toneMachine(tap48k());
    noTaps["processTaps"] = false;
    SimulatedMachine machine(noTaps);
    const client::CompletedRun missing = machine.run({"capture-incoming"});
    EXPECT_EQ(missing.out, "{\"error\":\"capture-incoming needs comma-separated pid list\"}\n");
    EXPECT_EQ(missing.err, "");
    EXPECT_EQ(missing.status, ExitStatus::withCode(1));

    const client::CompletedRun old = machine.run({"capture-incoming", "501", "mute"});
    EXPECT_EQ(old.out, "");
    EXPECT_EQ(old.err, "error: requires macOS 14.2+\n");
    EXPECT_EQ(old.status, ExitStatus::withCode(1));
    for (const json& line : machine.callLog()) EXPECT_NE(line["op"], "AudioHardwareCreateProcessTap");
}

}  // namespace
}  // namespace zentavo::testing
