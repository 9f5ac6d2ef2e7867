// The client library against the real helpers, as a host application uses it.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <mutex>
#include <thread>

#include "DelayOption.h"
#include "EchoCanceller.h"
#include "EchoScene.h"
#include "FilterTuning.h"
#include "HelperPaths.h"
#include "simulated/DemoMachine.h"
#include "LivePipeline.h"
#include "SimulatedMachine.h"
#include "ThreadNames.h"
#include "zentavo/client/DeviceHelper.h"
#include "zentavo/client/EchoFilterSession.h"
#include "zentavo/client/FramePairer.h"
#include "zentavo/client/IncomingCaptureSession.h"
#include "zentavo/client/MonotonicClock.h"

namespace zentavo::testing {
namespace {

using client::Error;
using client::ExitStatus;
using client::FRAME_SAMPLES;
using nlohmann::json;

// Waits until `holds` says so, at most 20 s (a loaded machine); whether it did.
bool eventually(const std::function<bool()>& holds) {
    const auto giveUp = client::Clock::now() + std::chrono::seconds(20);
    while (!holds()) {
        if (client::Clock::now() > giveUp) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Copies the frame that starts at sample index * FRAME_SAMPLES, so index 2 covers samples 2 *
// FRAME_SAMPLES up to, but not including, 3 * FRAME_SAMPLES. There is no bounds check: the signal
// must hold index + 1 whole frames, or copy_n reads past its end.
client::Frame frameAt(const std::vector<float>& signal, std::size_t index) {
    client::Frame frame{};
    std::copy_n(signal.begin() + static_cast<std::ptrdiff_t>(index * FRAME_SAMPLES), FRAME_SAMPLES, frame.begin());
    return frame;
}

// Sends one scene through the helper process and through an EchoCanceller in this process, then
// compares the two outputs sample by sample. The filter options leave profile and delay unset, so
// both sides have to run the same defaults.
TEST(ClientFilterSession, CleansAStreamAsTheModuleDoesAndReportsItsStatistics) {
    tools::EchoSceneOptions options;
    options.seconds = 10.0;
    const tools::EchoScene scene = tools::generateEchoScene(options);
    // Integer division drops a partial frame at the tail. The count comes from the microphone
    // signal but also indexes the far end, which must therefore be at least as long.
    const std::size_t frames = scene.microphone.size() / FRAME_SAMPLES;

    // The statistics callback captures the mutex and the vector by reference. Both are declared
    // before the session, so they are destroyed after it and a late callback still finds them
    // alive.
    std::mutex mutex;
    std::vector<client::FilterStatistics> statistics;
    client::FilterOptions filterOptions;
    filterOptions.helperPath = AEC_HELPER;
    filterOptions.onStatistics = [&](const client::FilterStatistics& line) {
        std::lock_guard lock(mutex);
        statistics.push_back(line);
    };
    client::Result<client::EchoFilterSession> session = client::EchoFilterSession::start(filterOptions);
    ASSERT_TRUE(session) << session.error().message;

    // Two 10 ms steps sent ahead of their outputs, as a host with some slack would.
    std::vector<float> cleaned;
    // The first pass sends without reading, and each later pass sends one pair and reads one
    // output, so one output is always still owed when the loop ends. For N frames the loop reads N
    // - 1, and the read after it takes the last.
    for (std::size_t i = 0; i < frames; ++i) {
        ASSERT_TRUE(session.value().sendFarEnd(frameAt(scene.farEnd, i)));
        ASSERT_TRUE(session.value().sendNearEnd(frameAt(scene.microphone, i)));
        if (i == 0) continue;
        const client::Result<client::Frame> frame = session.value().receiveCleaned();
        ASSERT_TRUE(frame) << frame.error().message;
        cleaned.insert(cleaned.end(), frame->begin(), frame->end());
    }
    const client::Result<client::Frame> last = session.value().receiveCleaned();
    ASSERT_TRUE(last);
    cleaned.insert(cleaned.end(), last->begin(), last->end());

    // Misuse is an error value, and the stream goes on.
    const std::vector<float> short_(100, 0.0f);
    EXPECT_EQ(session.value().sendFarEnd(short_).error().kind, Error::Kind::Misuse);
    // This holds because each near-end frame sent has had its output read. One read fewer above
    // and this call would hand back a frame instead of an error.
    EXPECT_EQ(session.value().receiveCleaned().error().kind, Error::Kind::Misuse) << "no near-end frame awaits";

    const client::Result<client::FilterEnding> ending = session.value().end();
    ASSERT_TRUE(ending);
    EXPECT_EQ(ending->status, ExitStatus::withCode(0));
    EXPECT_FALSE(ending->errorLine);
    EXPECT_EQ(session.value().sendNearEnd(frameAt(scene.microphone, 0)).error().kind, Error::Kind::Misuse)
        << "a write after the end";

    // What the module computes in this process on the same frames, paired the same way.
    std::optional<aec::EchoCanceller> canceller = aec::EchoCanceller::create(aec::DEFAULT_DELAY_MS);
    // processNearEnd needs a stream to write to, and what it writes plays no part in the
    // comparison.
    std::FILE* discard = std::fopen("/dev/null", "w");
    std::vector<float> expected;
    for (std::size_t i = 0; i < frames; ++i) {
        // processNearEnd works in place: near goes in as the microphone frame and holds the
        // cleaned one afterwards. The far-end frame goes first, as in the session loop, because
        // another order would pair the frames differently.
        protocol::Frame far = frameAt(scene.farEnd, i), near = frameAt(scene.microphone, i);
        canceller->processFarEnd(far);
        canceller->processNearEnd(near, discard);
        expected.insert(expected.end(), near.begin(), near.end());
    }
    std::fclose(discard);
    // The floats must match exactly, without a tolerance. Comparing inside EXPECT_TRUE makes a
    // failure print the message and not the sample vectors.
    EXPECT_TRUE(cleaned == expected) << "the session's output differs from the module's";

    std::lock_guard lock(mutex);
    // One statistics line is due per 500 frames: ten seconds of 10 ms frames make 1000 frames,
    // hence two lines. The vector is read after end(), and the size is asserted first because
    // back() on an empty vector is undefined.
    ASSERT_EQ(statistics.size(), frames / 500);
    EXPECT_TRUE(statistics.back().echoReturnLossDb && statistics.back().echoReturnLossEnhancementDb && statistics.back().delayMs);
}

// The scene's first `frames` frames through a session with `options`, and the lines it reported.
std::vector<float> cleanThroughSession(client::FilterOptions options, const tools::EchoScene& scene, std::size_t frames,
                                       std::vector<std::string>& diagnostics) {
    // Replaces any helper path the caller set. Diagnostics are appended, never cleared, so a
    // caller that reuses its vector has to empty it between runs.
    options.helperPath = AEC_HELPER;
    options.onDiagnostic = [&diagnostics](const std::string& line) { diagnostics.push_back(line); };
    client::Result<client::EchoFilterSession> session = client::EchoFilterSession::start(std::move(options));
    // The ASSERT macros return without a value and so cannot be used in a function that returns a
    // vector. EXPECT records the failure and the explicit return stops the run. An empty or
    // shortened result also makes the caller's comparison fail.
    EXPECT_TRUE(session) << session.error().message;
    if (!session) return {};
    std::vector<float> cleaned;
    for (std::size_t i = 0; i < frames; ++i) {
        const client::Result<client::Frame> frame =
            session.value().process(frameAt(scene.farEnd, i), frameAt(scene.microphone, i));
        EXPECT_TRUE(frame);
        if (!frame) break;
        cleaned.insert(cleaned.end(), frame->begin(), frame->end());
    }
    EXPECT_TRUE(session.value().end());
    return cleaned;
}

// Compares whole outputs to see whether a setting took effect: a tuned run must differ from the
// default run where tuning is supported and equal it where it is not.
TEST(ClientFilterSession, TheTuningReachesTheHelperAndWrongValuesAreMisuse) {
    tools::EchoSceneOptions sceneOptions;
    sceneOptions.seconds = 3.0;
    const tools::EchoScene scene = tools::generateEchoScene(sceneOptions);
    const std::size_t frames = scene.microphone.size() / FRAME_SAMPLES;

    std::vector<std::string> lines;
    const std::vector<float> byDefault = cleanThroughSession({}, scene, frames, lines);
    EXPECT_TRUE(lines.empty());
    client::FilterOptions tuned;
    tuned.profile = "duplex";
    tuned.captureDelayMs = 5;
    const std::vector<float> duplex = cleanThroughSession(tuned, scene, frames, lines);
    // tuningSupported() answers for the code linked into this test, so the helper must be built
    // with the same support. Without it, setting both profile and delay still yields a single
    // diagnostic line.
    if (aec::tuningSupported()) {
        EXPECT_TRUE(lines.empty());
        EXPECT_FALSE(duplex == byDefault) << "the helper ran its default";
    } else {
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(duplex == byDefault);
    }

    // A wrong value in the helper's own environment: one line, and the default runs.
    client::FilterOptions unknown;
    // The environment entry gets past the check that refuses the same word in the profile field
    // further down, so here the helper itself has to deal with it. The expectation is the same
    // with and without tuning support.
    unknown.environment["ZENTAVO_AEC_PROFILE"] = "loud";
    // The tuned run leaves one line behind where tuning is unsupported, which would break the
    // exact comparison below.
    lines.clear();
    EXPECT_TRUE(cleanThroughSession(unknown, scene, frames, lines) == byDefault);
    EXPECT_EQ(lines, std::vector<std::string>{"ZENTAVO_AEC_PROFILE=\"loud\" is not a profile (default or duplex): the default runs"});

    // Each row sets one field and leaves the other empty, so a refusal can only come from the
    // value given. Delays of -1 and 21 are refused, while 5 was accepted above. The first row
    // spells out its pair type so that the bare braces after it can take the same type.
    for (const auto& [profile, delay] : {std::pair<std::optional<std::string>, std::optional<int>>{"loud", std::nullopt},
                                         {std::nullopt, -1},
                                         {std::nullopt, 21}}) {
        client::FilterOptions wrong;
        wrong.helperPath = AEC_HELPER;
        wrong.profile = profile;
        wrong.captureDelayMs = delay;
        EXPECT_EQ(client::EchoFilterSession::start(wrong).error().kind, Error::Kind::Misuse);
    }
}

// In the host's process, each session's reader of the helper's standard error is named for its
// job, so the host's own tools tell it from the host's threads.
TEST(ClientFilterSession, ItsReaderThreadIsNamedInTheHostsProcess) {
    const auto readers = [] {
        const std::map<pid_t, std::string> names = threadNames(::getpid());
        return std::count_if(names.begin(), names.end(), [](const auto& thread) { return thread.second == "zentavo-stderr"; });
    };
    const auto before = readers();
    client::FilterOptions options;
    options.helperPath = AEC_HELPER;
    client::Result<client::EchoFilterSession> first = client::EchoFilterSession::start(options);
    client::Result<client::EchoFilterSession> second = client::EchoFilterSession::start(options);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(readers(), before + 2);
}

// A stand-in for the filter that fails on its first frame pair, as the real one does on a bad packet.
std::string failingHelper(const SimulatedMachine& scratch) {
    // The script lives in the scratch machine's folder, so the SimulatedMachine has to outlive
    // every use of the returned path.
    const std::string path = (scratch.folder() / "failing-filter").string();
    // The temporary stream is flushed and closed at the end of this statement, so the script is
    // complete before it is made executable and run. It prints an ordinary line to stderr before
    // the error, which shows that the session picks out the error line and not simply the first
    // one.
    std::ofstream(path) << "#!/bin/sh\n"
                           "echo started >&2\n"
                           "head -c 1296 >/dev/null\n"
                           "echo 'error: invalid packet or processing failure' >&2\n"
                           "exit 1\n";
    ::chmod(path.c_str(), 0755);
    return path;
}

TEST(ClientFilterSession, AHelperThatFailsMidStreamIsReportedWithItsLineAndStatus) {
    // An empty machine description is enough, since only its folder is used.
    SimulatedMachine scratch(json::object());
    client::FilterOptions options;
    options.helperPath = failingHelper(scratch);
    client::Result<client::EchoFilterSession> session = client::EchoFilterSession::start(options);
    ASSERT_TRUE(session) << session.error().message;
    const client::Frame silence{};
    client::Result<client::Frame> frame = session.value().process(silence, silence);
    // Allows up to ten more pairs before the failure has to show, and stops at the first error so
    // that frame keeps it. The bound makes a helper that never fails end in a failed assertion,
    // not an endless loop.
    for (int i = 0; i < 10 && frame; ++i) frame = session.value().process(silence, silence);
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error().kind, Error::Kind::HelperFailed);
    EXPECT_NE(frame.error().message.find("exit status 1: error: invalid packet or processing failure"), std::string::npos)
        << frame.error().message;
    // Ending a session whose helper has failed still succeeds as a call: the bad exit is described
    // in the ending's status and error line, not returned as an Error.
    const client::Result<client::FilterEnding> ending = session.value().end();
    ASSERT_TRUE(ending);
    EXPECT_EQ(ending->status, ExitStatus::withCode(1));
    EXPECT_EQ(ending->errorLine, "error: invalid packet or processing failure");

    options.helperPath = (scratch.folder() / "no-such-helper").string();
    EXPECT_EQ(client::EchoFilterSession::start(options).error().kind, Error::Kind::StartFailed);
}

// The simulated tap announces 48 kHz but delivers 44.1 kHz, in buffers of 441 frames, or 10 ms
// each. The session must notice the difference and keep handing out frames of FRAME_SAMPLES.
TEST(ClientCaptureSession, DeliversWholeFramesAcrossARateChangeAndReportsTheEvents) {
    json machine = machineWithDevices(json::parse(R"([{"id": 91, "uid": "BuiltInSpeakerDevice", "name": "Speakers"}])"));
    machine["defaultOutput"] = 91;
    machine["processes"] = json::parse(R"([{"pid": 501, "object": 200, "tone": 1000.0, "amplitude": 0.25}, {"pid": 502, "object": 201}])");
    machine["tap"] = {{"rate", 48000.0}, {"actualRate", 44100.0}, {"channels", 2}, {"framesPerBuffer", 441}};
    SimulatedMachine simulated(machine);

    std::mutex mutex;
    std::vector<client::CaptureEvent> events;
    client::CaptureOptions options;
    options.helperPath = MIC_HELPER;
    // Process 502 exists in the machine and 99999 does not, so two pids are requested but one
    // object is excluded.
    options.excludedPids = {502, 99999};
    options.environment = {{"ZENTAVO_AUDIO_SIM", simulated.machinePath().string()}};
    options.onEvent = [&](const client::CaptureEvent& event) {
        std::lock_guard lock(mutex);
        events.push_back(event);
    };
    client::Result<client::IncomingCaptureSession> session = client::IncomingCaptureSession::start(options);
    ASSERT_TRUE(session) << session.error().message;
    // These two events are already there when start() returns. They also reach onEvent, which is
    // why the full list checked at the end begins with them.
    const std::vector<client::CaptureEvent>& start = session.value().startEvents();
    ASSERT_EQ(start.size(), 2u);
    EXPECT_EQ(start[0].kind, client::CaptureEvent::Kind::Excluding);
    EXPECT_EQ(start[0].excludedObjects, 1);
    EXPECT_EQ(start[0].requestedPids, 2);
    EXPECT_FALSE(start[0].mute);
    EXPECT_EQ(start[1].kind, client::CaptureEvent::Kind::TapFormat);
    EXPECT_EQ(start[1].rateHz, 48000.0);
    EXPECT_EQ(start[1].channels, 2u);

    // A second and a half of frames: the change to 44.1 kHz is confirmed inside it.
    double energy = 0.0;
    for (int i = 0; i < 150; ++i) {
        const client::Result<client::Frame> frame = session.value().readFrame();
        ASSERT_TRUE(frame) << frame.error().message;
        for (const float sample : *frame) energy += static_cast<double>(sample) * sample;
    }
    // A sine of amplitude 0.25 has an RMS of about 0.177. The limit of 0.12 leaves room for some
    // silence or loss at the start, but fails if well over half of the energy is missing.
    EXPECT_GT(std::sqrt(energy / (150.0 * FRAME_SAMPLES)), 0.12) << "the tone comes through";
    const client::Result<client::CaptureEnding> ending = session.value().stop();
    ASSERT_TRUE(ending);
    EXPECT_EQ(ending->status, ExitStatus::withCode(0));
    EXPECT_EQ(session.value().readFrame().error().kind, Error::Kind::Stopped);

    std::lock_guard lock(mutex);
    std::vector<client::CaptureEvent::Kind> kinds;
    for (const client::CaptureEvent& event : events) kinds.push_back(event.kind);
    // The comparison is exact, so a repeated or reordered event fails as well as an absent one.
    EXPECT_EQ(kinds, (std::vector<client::CaptureEvent::Kind>{client::CaptureEvent::Kind::Excluding, client::CaptureEvent::Kind::TapFormat,
                                                              client::CaptureEvent::Kind::Started, client::CaptureEvent::Kind::RateChanged}));
    EXPECT_EQ(events.back().rateHz, 44100.0);
}

TEST(ClientCaptureSession, AHostThatStallsGetsTheBoundsWorthAndADropEventAndFrameTimesFollow) {
    json machine = machineWithDevices(json::parse(R"([{"id": 91, "uid": "BuiltInSpeakerDevice", "name": "Speakers"}])"));
    machine["defaultOutput"] = 91;
    machine["processes"] = json::parse(R"([{"pid": 501, "object": 200, "tone": 440.0, "amplitude": 0.25}])");
    machine["tap"] = {{"rate", 48000.0}, {"channels", 1}, {"framesPerBuffer", 480}};
    SimulatedMachine simulated(machine);
    std::mutex mutex;
    std::vector<client::CaptureEvent> events;
    client::CaptureOptions options;
    options.helperPath = MIC_HELPER;
    options.environment = {{"ZENTAVO_AUDIO_SIM", simulated.machinePath().string()}};
    options.frameTimes = true;
    options.backlogMs = 500;
    options.onEvent = [&](const client::CaptureEvent& event) {
        std::lock_guard lock(mutex);
        events.push_back(event);
    };
    client::Result<client::IncomingCaptureSession> session = client::IncomingCaptureSession::start(options);
    ASSERT_TRUE(session) << session.error().message;
    const auto seconds = [](std::uint64_t later, std::uint64_t earlier) {
        return (static_cast<double>(later) - static_cast<double>(earlier)) / 1e9;
    };
    std::optional<std::uint64_t> previous;
    for (int i = 0; i < 150; ++i) {
        const client::Result<client::CaptureFrame> frame = session->readTimedFrame();
        ASSERT_TRUE(frame) << frame.error().message;
        ASSERT_TRUE(frame->nanoseconds) << "frame " << i << " has no time";
        // Captured before it was read, and not long before: the capture keeps up.
        const std::uint64_t now = client::monotonicNanoseconds();
        EXPECT_LE(*frame->nanoseconds, now);
        EXPECT_LT(seconds(now, *frame->nanoseconds), 0.5) << "frame " << i;
        if (previous) {
            EXPECT_NEAR(seconds(*frame->nanoseconds, *previous), 0.010, 0.001) << "frame " << i;
        }
        previous = frame->nanoseconds;
    }
    // The host stalls for 3 s. It then gets the oldest audio first, no more than the bound's
    // worth of it (from the moment the stall began), then the newest: the frame times jump
    // where the audio between was dropped.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::size_t oldFrames = 0;
    bool jumped = false;
    for (int i = 0; i < 150; ++i) {
        const client::Result<client::CaptureFrame> frame = session->readTimedFrame();
        ASSERT_TRUE(frame && frame->nanoseconds) << i;
        const double step = seconds(*frame->nanoseconds, *previous);
        previous = frame->nanoseconds;
        if (!jumped && step > 1.5) {
            jumped = true;
            EXPECT_LT(seconds(client::monotonicNanoseconds(), *frame->nanoseconds), 0.5 + 0.1) << "the newest audio after the jump";
        }
        if (!jumped) {
            ++oldFrames;
            EXPECT_NEAR(step, 0.010, 0.001) << i;
        }
    }
    EXPECT_TRUE(jumped);
    EXPECT_LE(oldFrames, 50u + 5u) << "at most the bound of old audio, and a device cycle";
    EXPECT_TRUE(eventually([&] { return session->counts().drops >= 1; }));
    const client::CaptureCounts counts = session->counts();
    EXPECT_GT(counts.droppedSeconds, 1.5);
    EXPECT_LT(counts.droppedSeconds, 3.0);
    EXPECT_GE(counts.clockLines, 2u);
    ASSERT_TRUE(session->stop());
    std::lock_guard lock(mutex);
    EXPECT_NE(std::find_if(events.begin(), events.end(),
                           [](const client::CaptureEvent& event) { return event.kind == client::CaptureEvent::Kind::Dropped; }),
              events.end());
    EXPECT_EQ(std::find_if(events.begin(), events.end(),
                           [](const client::CaptureEvent& event) { return event.kind == client::CaptureEvent::Kind::Other; }),
              events.end())
        << "every line the capture wrote is of a kind the library knows";
}

TEST(ClientCaptureSession, ACaptureThatCannotStartGivesItsErrorLine) {
    // There are no devices and no default output, so the lookup of the default output's uid is
    // what the expected error line reports.
    json machine = machineWithDevices(json::array());
    machine["failures"] = {{"AudioHardwareCreateAggregateDevice", 1852797029}};
    SimulatedMachine simulated(machine);
    client::CaptureOptions options;
    options.helperPath = MIC_HELPER;
    options.environment = {{"ZENTAVO_AUDIO_SIM", simulated.machinePath().string()}};
    const client::Result<client::IncomingCaptureSession> session = client::IncomingCaptureSession::start(options);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().kind, Error::Kind::StartFailed);
    EXPECT_NE(session.error().message.find("exit status 1: error: default output uid failed: -1"), std::string::npos)
        << session.error().message;
}

// The steps build on each other, because the simulated machine keeps its state between calls: a
// virtual microphone created in one call is seen, refused as a duplicate or destroyed by later
// ones.
TEST(ClientDeviceHelper, TypedResultsAndTheThreeKindsOfFailure) {
    json machine = machineWithDevices(json::parse(R"([
      {"id": 73, "uid": "BuiltInMicrophoneDevice", "name": "MacBook Pro Microphone", "inputBuffers": 1},
      {"id": 80, "uid": "BlackHole2ch_UID", "name": "BlackHole 2ch", "inputBuffers": 1}])"));
    machine["defaultInput"] = 73;
    SimulatedMachine simulated(machine);
    const client::DeviceHelper devices(MIC_HELPER, {{"ZENTAVO_AUDIO_SIM", simulated.machinePath().string()}});

    const auto listed = devices.listDevices();
    ASSERT_TRUE(listed) << listed.error().message;
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[1].id, 80u);
    EXPECT_EQ((*listed)[1].uid, "BlackHole2ch_UID");
    EXPECT_EQ(devices.defaultInput()->name, "MacBook Pro Microphone");
    EXPECT_EQ(devices.realMicrophone()->uid, "BuiltInMicrophoneDevice");
    EXPECT_FALSE(devices.virtualMicStatus()->exists);
    const auto created = devices.createVirtualMic("BlackHole2ch_UID");
    ASSERT_TRUE(created) << created.error().message;
    // One above 80, the highest id in the machine description.
    EXPECT_EQ(*created, 81u);
    const auto status = devices.virtualMicStatus();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->deviceId, 81u);
    EXPECT_EQ(status->subDevices, std::vector<std::string>{"BlackHole2ch_UID"});
    EXPECT_EQ(status->mainSubDevice, "BlackHole2ch_UID");
    EXPECT_TRUE(devices.setDefaultInput("BlackHole2ch_UID"));
    EXPECT_TRUE(devices.destroyVirtualMic());

    // not_found, a platform status, and a reply that is no reply are told apart.
    EXPECT_EQ(devices.destroyVirtualMic().error().kind, Error::Kind::NotFound);
    EXPECT_EQ(devices.setDefaultInput("no-such-device").error().kind, Error::Kind::NotFound);
    // The virtual microphone was destroyed above, so it has to be created again before a second
    // creation can be refused as a duplicate.
    ASSERT_TRUE(devices.createVirtualMic("BlackHole2ch_UID"));
    const auto refused = devices.createVirtualMic("BlackHole2ch_UID");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Error::Kind::PlatformStatus);
    EXPECT_EQ(refused.error().platformStatus, 1852797029);

    const std::string talker = (simulated.folder() / "talker").string();
    // The script exits with status 0, so it is the content of its output, not its exit status,
    // that makes the reply broken.
    std::ofstream(talker) << "#!/bin/sh\necho 'not a reply'\n";
    ::chmod(talker.c_str(), 0755);
    EXPECT_EQ(client::DeviceHelper(talker).listDevices().error().kind, Error::Kind::BrokenReply);
    EXPECT_EQ(client::DeviceHelper((simulated.folder() / "no-such-helper").string()).listDevices().error().kind,
              Error::Kind::StartFailed);
}

// The live example is the whole host pipeline: capture, room, filter, in real time.
TEST(ClientLivePipeline, CleansTheCapturedEchoAndKeepsTheNearEndTalk) {
    SimulatedMachine simulated(json::parse(sim::demoMachine().dump()));
    examples::LiveOptions options;
    options.micHelperPath = MIC_HELPER;
    options.aecHelperPath = AEC_HELPER;
    options.seconds = 6.0;
    options.nearTalkStartSeconds = 3.5;
    options.nearTalkEndSeconds = 5.0;
    options.captureEnvironment = {{"ZENTAVO_AUDIO_SIM", simulated.machinePath().string()}};
    int drops = 0;
    options.onProgress = [&drops](const std::string& line) {
        if (line.starts_with("capture: dropped:")) ++drops;
    };
    const client::Result<examples::LiveRecording> recording = examples::runLivePipeline(options);
    ASSERT_TRUE(recording) << recording.error().message;
    ASSERT_EQ(recording->farEnd.size(), 600 * FRAME_SAMPLES);
    ASSERT_EQ(recording->cleaned.size(), recording->farEnd.size());
    EXPECT_GT(recording->echoReductionDb, 20.0);
    // Every frame came with its time, and the pairer held the far end its lead ahead, give or
    // take its tolerance: frame times are whole nanoseconds, so a pair can be 1 ns off the lead.
    EXPECT_EQ(recording->framesWithoutTime, 0u);
    const double toleranceMs = std::chrono::duration<double, std::milli>(client::PAIRING_TOLERANCE).count();
    EXPECT_NEAR(recording->pairingOffsetMs, 5.0, toleranceMs);
    EXPECT_EQ(recording->pairing.pairs, 600u);
    // In double talk against a loud steady far end the suppressor trades some near-end level (about
    // 11 dB here) for far less echo; a talker that is wiped out would lose 30 dB or more. Sanitized
    // builds run the pipeline's threads several times slower, which on a loaded machine costs the
    // filter a few more decibels (17.5 seen under ThreadSanitizer beside three builds).
// Under ThreadSanitizer beside busy loops the filter falls behind real time: the host cannot take
// the capture's audio in time and the capture drops some (it says so), which happens in a call
// to no host that keeps up; the talk's level then says nothing of the filter (-25 to -34 dB seen,
// before and after the capture changed). A plain build must keep up, and is always checked.
#if defined(ZENTAVO_SANITIZED)
    constexpr double WORST_NEAR_END_CHANGE_DB = -20.0;
    const bool keptUp = drops == 0;
#else
    constexpr double WORST_NEAR_END_CHANGE_DB = -15.0;
    const bool keptUp = true;
#endif
    if (keptUp) {
        EXPECT_GT(recording->nearEndLevelChangeDb, WORST_NEAR_END_CHANGE_DB) << "the near-end talk comes through";
    }
}

}  // namespace
}  // namespace zentavo::testing
