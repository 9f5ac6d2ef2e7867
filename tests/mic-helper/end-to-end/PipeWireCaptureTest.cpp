// capture-incoming on a real PipeWire server with real player processes (pw-play), checked
// through the captured audio and the server's own view of its links.

#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <set>
#include <cstdio>
#include <thread>

#include "BrokenPipe.h"
#include "AudioServer.h"
#include "RunningCapture.h"
#include "ThreadNames.h"
#include "HeardTone.h"
#include "HelperPaths.h"
#include "ToneMeasure.h"
#include "pipewire/RealtimeThreads.h"

namespace zentavo::testing {
namespace {

using nlohmann::json;
using client::ChildProcess;
using client::ExitStatus;

constexpr double AMPLITUDE = 0.25;
// How often the mute test's user moves a stream before giving up (5 s each).
constexpr int USER_MOVE_ATTEMPTS = 3;

const AudioServer& server() { return AudioServer::suite(); }

// Tone files for the players, made once per test.
class PipeWireCapture : public ::testing::Test {
protected:
    void SetUp() override {
        testing::ignoreBrokenPipeSignal();
        std::string pattern = (std::filesystem::temp_directory_path() / "zentavo-tones-XXXXXX").string();
        folder = ::mkdtemp(pattern.data());
        writeToneWav(folder / "440.wav", 440.0, 48000, 2, 30.0, AMPLITUDE);
        writeToneWav(folder / "1000.wav", 1000.0, 48000, 2, 30.0, AMPLITUDE);
        writeToneWav(folder / "660-at-44100.wav", 660.0, 44100, 1, 30.0, AMPLITUDE);
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    // A player whose stream the server shows already.
    static std::optional<ChildProcess> playing(const AudioServer& on, const std::filesystem::path& file) {
        std::optional<ChildProcess> player = on.play(file);
        if (player && !eventually([&] { return streamOf(on.dump(), player->pid()).has_value(); })) {
            ADD_FAILURE() << "no stream of player " << player->pid();
        }
        return player;
    }

    // The playback (or other `mediaClass`) stream of process `pid`: a stream node of a client of
    // that process.
    static std::optional<json> streamOf(const json& dump, pid_t pid, const std::string& mediaClass = "Stream/Output/Audio") {
        return testing::streamOf(dump, pid, mediaClass);
    }

    static bool heardOnSpeakers(const AudioServer& on, pid_t player) {
        const json dump = on.dump();
        const std::optional<json> stream = streamOf(dump, player);
        const std::optional<json> speakers = nodeNamed(dump, "test-speakers");
        return stream && speakers && linked(dump, (*stream)["id"], (*speakers)["id"]);
    }

    // Whether the tap of capture `helper` gets the stream of process `player`: a link from the
    // stream into the tap carries audio.
    static bool tapHears(const json& dump, pid_t player, pid_t helper) {
        const std::optional<json> stream = streamOf(dump, player);
        const std::optional<json> tap = nodeNamed(dump, "zentavo-incoming-tap-" + std::to_string(helper));
        if (!stream || !tap) return false;
        for (const json& link : objectsOfType(dump, "Link")) {
            const json& info = link["info"];
            if (info.value("output-node-id", 0u) == (*stream)["id"] && info.value("input-node-id", 0u) == (*tap)["id"] &&
                info.value("state", "") == "active") {
                return true;
            }
        }
        return false;
    }

    std::filesystem::path folder;
};

// A capture of everything but the listed processes on `on`.
RunningCapture captureOn(const AudioServer& on, const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {MIC_HELPER, "capture-incoming"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return RunningCapture(on.options(command));
}

TEST_F(PipeWireCapture, HearsExactlyThePlayersNotExcludedAndThoseThatStartLater) {
    std::optional<ChildProcess> heard = playing(server(), folder / "440.wav");
    std::optional<ChildProcess> excluded = playing(server(), folder / "1000.wav");
    ASSERT_TRUE(heard && excluded);
    RunningCapture capture = captureOn(server(), {std::to_string(excluded->pid()) + ",999999"});
    ASSERT_TRUE(capture.child);
    EXPECT_EQ(capture.startLines(), (std::vector<std::string>{"excluding 1 of 2 pids (rest have no audio objects), mute=false\n",
                                                             "tap format: 16000.0 Hz, 1 ch\n", "started\n"}));
    ASSERT_TRUE(readUntilHeard(capture, 440.0, AMPLITUDE / 4)) << "the tap hears the player";
    // Levels heard in most 100 ms of a second; levels not heard in the whole second.
    const std::vector<float> second = capture.readSamples(16000);
    EXPECT_NEAR(medianToneAmplitude(second, 440.0), AMPLITUDE, 0.03);
    EXPECT_LT(toneAmplitude(second, 1000.0), 0.01);

    // A player that starts now, at 44.1 kHz: heard, at its own pitch.
    std::optional<ChildProcess> later = playing(server(), folder / "660-at-44100.wav");
    ASSERT_TRUE(later);
    capture.readSamples(8000);
    const std::vector<float> afterwards = capture.readSamples(16000);
    EXPECT_GT(medianToneAmplitude(afterwards, 660.0), 0.15);
    EXPECT_NEAR(medianToneAmplitude(afterwards, 440.0), AMPLITUDE, 0.03);
    EXPECT_LT(toneAmplitude(afterwards, 1000.0), 0.01);

    capture.child->signal(SIGTERM);
    EXPECT_EQ(capture.child->waitFor(std::chrono::seconds(5)), ExitStatus::withCode(0));
}

// The library's data thread, where the tap's stream processes, and the thread that writes the
// stream are named for their jobs; no thread idles beside them.
TEST_F(PipeWireCapture, ItsThreadsAreNamedForTheirJobs) {
    RunningCapture capture = captureOn(server(), {"999999"});
    ASSERT_TRUE(capture.child);
    ASSERT_TRUE(capture.waitStarted());
    capture.readSamples(1600);  // through the data thread, which has run its naming by then
    EXPECT_TRUE(threadsNamedForTheirJobs(capture.child->pid(), 2));
    capture.child->signal(SIGTERM);
    EXPECT_EQ(capture.child->waitFor(std::chrono::seconds(5)), ExitStatus::withCode(0));
}

// The data thread writes what the pipe takes at once, so a host that keeps up never wakes the
// output thread: were it still writing, it would wake once a cycle (about 47 times a second).
TEST_F(PipeWireCapture, WhileTheHostKeepsUpTheOutputThreadSleeps) {
    std::optional<ChildProcess> player = playing(server(), folder / "440.wav");
    ASSERT_TRUE(player);
    RunningCapture capture = captureOn(server(), {"999999"});
    ASSERT_TRUE(capture.child);
    ASSERT_TRUE(capture.waitStarted());
    capture.readSamples(1600);
    const std::optional<long> before = sleepsOfThread(capture.child->pid(), "capture-output");
    const std::vector<float> heard = capture.readSamples(2 * 16000);
    const std::optional<long> after = sleepsOfThread(capture.child->pid(), "capture-output");
    ASSERT_TRUE(before && after);
    EXPECT_LT(*after - *before, 20) << "the output thread woke as if it wrote every cycle";
    EXPECT_NEAR(medianToneAmplitude(std::vector<float>(heard.end() - 16000, heard.end()), 440.0), AMPLITUDE, 0.03);
    capture.child->signal(SIGTERM);
    EXPECT_EQ(capture.child->waitFor(std::chrono::seconds(5)), ExitStatus::withCode(0));
}

TEST_F(PipeWireCapture, ANewDefaultOutputKeepsTheCaptureGoingAndHearingThePlayers) {
    std::optional<ChildProcess> player = playing(server(), folder / "440.wav");
    ASSERT_TRUE(player);
    RunningCapture capture = captureOn(server(), {"999999"});
    ASSERT_TRUE(capture.child);
    ASSERT_TRUE(capture.waitStarted());
    capture.readSamples(8000);
    // The user switches the output: the player follows it there, and so does the tap's clock.
    ASSERT_EQ(server().run({"pactl", "set-default-sink", "test-loopback"}).status, ExitStatus::withCode(0));
    const std::vector<float> after = capture.readSamples(3 * 16000);
    server().run({"pactl", "set-default-sink", "test-speakers"});
    EXPECT_NEAR(medianToneAmplitude(std::vector<float>(after.end() - 16000, after.end()), 440.0), AMPLITUDE, 0.03);
    capture.child->signal(SIGTERM);
    EXPECT_EQ(capture.child->waitFor(std::chrono::seconds(5)), ExitStatus::withCode(0));
    EXPECT_EQ(capture.remainingErr().find("error:"), std::string::npos);
}

TEST_F(PipeWireCapture, ACaptureThatWasStoppedSaysHowMuchItDropped) {
    std::optional<ChildProcess> player = playing(server(), folder / "440.wav");
    ASSERT_TRUE(player);
    RunningCapture capture = captureOn(server(), {"999999"});
    ASSERT_TRUE(capture.child);
    ASSERT_TRUE(capture.waitStarted());
    capture.readSamples(8000);
    // Two seconds in which the process does not run: the graph goes on without the tap.
    capture.child->signal(SIGSTOP);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    capture.child->signal(SIGCONT);
    capture.readSamples(16000);
    std::optional<std::string> line = capture.child->readErrLine(std::chrono::seconds(5));
    ASSERT_TRUE(line) << "no line about the two seconds";
    double seconds = 0.0;
    ASSERT_EQ(std::sscanf(line->c_str(), "dropped: %lf s", &seconds), 1) << *line;
    EXPECT_GT(seconds, 1.5) << *line;
    EXPECT_LT(seconds, 2.5) << *line;
    capture.child->signal(SIGTERM);
    EXPECT_EQ(capture.child->waitFor(std::chrono::seconds(5)), ExitStatus::withCode(0));
}

TEST_F(PipeWireCapture, AToneAboveTheOutputsHighestFrequencyLeavesNoAlias) {
    // 9 kHz is above the 8 kHz that 16 kHz audio can carry: converted without filtering first, it
    // would come back as 7 kHz (a folded image only a few dB down). The server converts with its
    // own filtering resampler, and the tap reports the rate it delivers.
    writeToneWav(folder / "9000.wav", 9000.0, 48000, 2, 30.0, AMPLITUDE);
    std::optional<ChildProcess> player = playing(server(), folder / "9000.wav");
    ASSERT_TRUE(player);
    RunningCapture capture = captureOn(server(), {""});
    ASSERT_TRUE(capture.child);
    const std::vector<std::string> lines = capture.startLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "tap format: 16000.0 Hz, 1 ch\n"), lines.end());
    capture.readSamples(8000);  // let the links settle
    // An image would be there all along; a cycle that the loaded player or graph dropped breaks
    // the tone off, and the click of that break is heard at every frequency, but only in the
    // 100 ms it falls in: the levels are those of most 100 ms of the second.
    const std::vector<float> second = capture.readSamples(16000);
    constexpr double SIXTY_DB_DOWN = AMPLITUDE / 1000.0;
    EXPECT_LT(medianToneAmplitude(second, 7000.0), SIXTY_DB_DOWN);
    EXPECT_LT(medianRms(second) * std::sqrt(2.0), SIXTY_DB_DOWN) << "nothing of the tone anywhere";
    capture.child->signal(SIGTERM);
    EXPECT_EQ(capture.child->waitFor(std::chrono::seconds(5)), ExitStatus::withCode(0));
}

// The host's own sounds usually start after the capture: its process has no client yet when the
// capture starts, and is left out from the moment it has one.
TEST_F(PipeWireCapture, LeavesOutAListedProcessThatStartsPlayingAfterTheCaptureStarted) {
    std::optional<ChildProcess> heard = playing(server(), folder / "440.wav");
    ASSERT_TRUE(heard);
    // A player that becomes pw-play (the same process) once it reads a line.
    client::ChildOptions waiting = server().options({"sh", "-c", "read go && exec pw-play \"$0\"", (folder / "1000.wav").string()});
    waiting.closeStdin = false;
    std::string error;
    std::optional<ChildProcess> late = ChildProcess::start(waiting, error);
    ASSERT_TRUE(late) << error;
    RunningCapture capture = captureOn(server(), {std::to_string(late->pid())});
    ASSERT_TRUE(capture.child);
    EXPECT_EQ(capture.startLines().front(), "excluding 0 of 1 pids (rest have no audio objects), mute=false\n");
    capture.readSamples(8000);

    ASSERT_TRUE(late->writeAll("go\n", 3));
    ASSERT_TRUE(eventually([&] { return streamOf(server().dump(), late->pid()).has_value(); }));
    // Everything from before the player started to well after: never its tone.
    const std::vector<float> after = capture.readSamples(3 * 16000);
    for (std::size_t start = 0; start + 1600 <= after.size(); start += 1600) {
        const std::vector<float> window(after.begin() + static_cast<std::ptrdiff_t>(start),
                                        after.begin() + static_cast<std::ptrdiff_t>(start + 1600));
        ASSERT_LT(toneAmplitude(window, 1000.0), 0.01) << "the listed process was heard, " << start / 16 << " ms into the read";
    }
    // The other player is still heard at its level: in most 100 ms windows of the last second
    // (a loaded server may drop a cycle or two as its graph changes).
    EXPECT_NEAR(medianToneAmplitude(std::vector<float>(after.end() - 16000, after.end()), 440.0), AMPLITUDE, 0.03)
        << "the median level of the 440 Hz player";
    EXPECT_TRUE(heardOnSpeakers(server(), late->pid())) << "left out of the tap, not silenced";

    capture.child->signal(SIGTERM);
    EXPECT_EQ(capture.child->waitFor(std::chrono::seconds(5)), ExitStatus::withCode(0));
}

TEST_F(PipeWireCapture, AudioComesInRealTimeWithoutPlayersWhileAMicrophoneIsRecorded) {
    // A call records the microphone all along; before and between players the capture must still
    // run (on the output's clock) and give silence, not nothing.
    std::string error;
    std::optional<ChildProcess> recorder =
        ChildProcess::start(server().options({"pw-record", "--target", "test-builtin-mic", (folder / "mic.wav").string()}), error);
    ASSERT_TRUE(recorder) << error;
    ASSERT_TRUE(eventually([&] {
        for (const json& node : objectsOfType(server().dump(), "Node")) {
            if (node["info"]["props"].value("media.class", "") == "Stream/Input/Audio") return true;
        }
        return false;
    }));
    std::this_thread::sleep_for(std::chrono::seconds(1));  // recording, not just starting to
    RunningCapture capture = captureOn(server(), {"1"});
    ASSERT_EQ(capture.startLines().back(), "started\n");
    // What comes within `seconds` of reading as fast as it comes.
    std::vector<float> samples(16000 * 10);
    const auto readFor = [&](double seconds) {
        std::size_t done = 0;
        capture.child->readExactly(capture.child->stdoutFd(), samples.data(), samples.size() * sizeof(float), done,
                                   std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                          std::chrono::duration<double>(seconds)));
        return static_cast<double>(done / sizeof(float)) / 16000.0;
    };
    EXPECT_GT(readFor(3.0), 2.2) << "seconds of audio in 3 s before any player";
    writeToneWav(folder / "short.wav", 440.0, 48000, 2, 0.5, AMPLITUDE);
    std::optional<ChildProcess> player = server().play(folder / "short.wav");
    ASSERT_TRUE(player);
    while (player->running() && !player->waitFor(std::chrono::milliseconds(0))) readFor(0.1);
    readFor(1.0);  // what waited is read
    const double heard = readFor(4.0);
    EXPECT_GT(heard, 3.2) << "seconds of audio in 4 s after the player";
    capture.child->signal(SIGTERM);
    EXPECT_EQ(capture.child->waitFor(std::chrono::seconds(5)), ExitStatus::withCode(0));
    recorder->signal(SIGTERM);
    recorder->waitFor(std::chrono::seconds(5));
}

// Whether this process may give a thread realtime priority itself (root, or CAP_SYS_NICE).
bool mayRunRealtime() {
    bool may = false;
    std::thread([&] {
        sched_param priority{};
        priority.sched_priority = 1;
        may = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &priority) == 0;
    }).join();
    return may;
}

// The capture's data thread runs realtime where the system allows it, as pw-record's does. By
// default the tap asks the graph for no cycle of its own, so the server and every player wake no
// more often for it than for a recorder; a host that wants smaller steps names a cycle, which the
// tap asks for only when its data thread runs realtime (a thread without that priority would miss
// short cycles on a loaded machine, taking every stream in the graph with it).
TEST_F(PipeWireCapture, AsksForAShorterCycleOnlyWhenTheHostNamesOneAndItsDataThreadRunsRealtime) {
    struct Case {
        const char* name;
        std::vector<std::string> prefix;  // what the helper runs under
        std::optional<bool> realtime;     // what its data thread must be, where that is known
        std::string latency;              // ZENTAVO_CAPTURE_LATENCY_MS; empty: unset
        std::string asked;                // node.latency when realtime; empty: none
        std::string line;                 // a line on standard error, when one is due
    };
    const bool may = mayRunRealtime();
    const std::optional<bool> asStarted = may ? std::optional<bool>(true) : std::nullopt;
    std::vector<Case> cases = {
        {"as started, no cycle named", {}, asStarted, "", "", ""},
        {"as started, 10 ms", {}, asStarted, "10", "480/48000", ""},
        {"as started, not a number", {}, asStarted, "ten", "", "zentavo audio: ZENTAVO_CAPTURE_LATENCY_MS must be a whole number"},
    };
    // Without the right to raise a thread itself: it falls back on RTKit where one runs.
    const bool systemBus = std::filesystem::exists("/run/dbus/system_bus_socket");
    if (may && std::filesystem::exists("/usr/bin/setpriv")) {
        cases.push_back({"without CAP_SYS_NICE, 10 ms",
                         {"/usr/bin/setpriv", "--inh-caps=-sys_nice", "--bounding-set=-sys_nice"},
                         systemBus ? std::nullopt : std::optional<bool>(false),
                         "10",
                         "480/48000",
                         ""});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> command = c.prefix;
        command.insert(command.end(), {MIC_HELPER, "capture-incoming", ""});
        client::ChildOptions options = server().options(command);
        if (!c.latency.empty()) options.environment["ZENTAVO_CAPTURE_LATENCY_MS"] = c.latency;
        RunningCapture capture(options);
        const std::vector<std::string> lines = capture.startLines();
        ASSERT_EQ(lines.back(), "started\n");
        const bool realtime = pipewire::aThreadRunsRealtime(capture.child->pid());
        if (c.realtime) {
            EXPECT_EQ(realtime, *c.realtime);
        }
        const std::optional<json> tap = nodeNamed(server().dump(), "zentavo-incoming-tap-" + std::to_string(capture.child->pid()));
        ASSERT_TRUE(tap);
        const json& props = (*tap)["info"]["props"];
        if (realtime && !c.asked.empty()) {
            EXPECT_EQ(props.value("node.latency", ""), c.asked);
        } else {
            EXPECT_FALSE(props.contains("node.latency")) << props.dump();
        }
        std::string said;
        for (const std::string& line : lines) said += line;
        const std::string expected = !c.line.empty()                          ? c.line
                                     : !realtime && !c.asked.empty()          ? "does not run realtime, so it keeps the graph's own cycle"
                                                                              : "";
        if (!expected.empty()) {
            EXPECT_NE(said.find(expected), std::string::npos) << said;
        } else {
            EXPECT_EQ(said.find("zentavo audio:"), std::string::npos) << said;
        }
        capture.child->signal(SIGTERM);
        EXPECT_EQ(capture.child->waitFor(std::chrono::seconds(5)), ExitStatus::withCode(0));
    }
}

TEST_F(PipeWireCapture, MutedPlayersAreHeardAgainOnceASignalEndsTheCapture) {
    std::optional<ChildProcess> player = playing(server(), folder / "440.wav");
    ASSERT_TRUE(player);
    ASSERT_TRUE(eventually([&] { return heardOnSpeakers(server(), player->pid()); }));
    // All the audio the capture may keep for a reader: this test reads none while it looks at the
    // graph, which takes seconds on a loaded machine, and past the default two the capture drops
    // the oldest, which would splice two moments of the tone into the second measured.
    client::ChildOptions options = server().options({MIC_HELPER, "capture-incoming", "1", "mute"});
    options.environment["ZENTAVO_CAPTURE_BACKLOG_MS"] = "10000";
    RunningCapture capture(options);
    ASSERT_EQ(capture.startLines().front(), "excluding 0 of 1 pids (rest have no audio objects), mute=true\n");
    EXPECT_TRUE(eventually([&] { return !heardOnSpeakers(server(), player->pid()); })) << "muted while tapped";
    // Moved off the speakers only once the tap hears it, so never heard nowhere: on a loaded
    // machine the tap's links take a while to carry audio.
    EXPECT_TRUE(tapHears(server().dump(), player->pid(), capture.child->pid())) << "moved before the tap heard it";
    // The sink the streams are muted on is the capture's, not a device of the user's.
    const client::CompletedRun listed = server().helper({"list"});
    EXPECT_EQ(listed.out.find("zentavo-tap-mute"), std::string::npos) << listed.out;
    // From when the tap first hears it, a whole second at its level, whatever the move to the
    // mute sink does meanwhile.
    ASSERT_TRUE(readUntilHeard(capture, 440.0, AMPLITUDE / 4)) << "the tap hears it";
    EXPECT_NEAR(toneAmplitude(capture.readSamples(16000), 440.0), AMPLITUDE, 0.03) << "the tap still hears it";
    capture.child->signal(SIGTERM);
    EXPECT_EQ(capture.child->waitFor(std::chrono::seconds(5)), ExitStatus::withCode(0));
    EXPECT_TRUE(eventually([&] { return heardOnSpeakers(server(), player->pid()); })) << "audible again";
    const json dump = server().dump();
    EXPECT_EQ(metadataAbout(dump, (*streamOf(dump, player->pid()))["id"]), json::array()) << "no target left behind";
}

// A stream the user had moved to another output goes back there, however the capture ends, and
// the session manager keeps nothing of the mute.
TEST_F(PipeWireCapture, AMutedStreamGoesBackToWhereTheUserHadIt) {
    // A role of its own: the session manager remembers where the user moved streams of a role,
    // and the other tests' players must stay on the default output.
    std::optional<ChildProcess> player = server().play(folder / "440.wav", {"--media-role", "MovedByTheUser"});
    ASSERT_TRUE(player);
    ASSERT_TRUE(eventually([&] { return streamOf(server().dump(), player->pid()).has_value(); }));
    const json node = *streamOf(server().dump(), player->pid());
    const std::uint32_t stream = node["id"];
    // As a mixer moves it: pipewire-pulse numbers streams by their serial.
    const std::string serial = std::to_string(node["info"]["props"].value("object.serial", 0u));
    const auto onLoopback = [&] {
        const json dump = server().dump();
        const std::optional<json> loopback = nodeNamed(dump, "test-loopback");
        return loopback && linked(dump, stream, (*loopback)["id"]) && !heardOnSpeakers(server(), player->pid());
    };
    // The session manager follows the move at its own pace, slowly on a busy machine; and
    // WirePlumber 0.4 can miss a target that changes while it is still linking the stream (seen
    // twice in full test runs beside two busy loops), so the user moves it again, as a user
    // would when the first move did not take.
    bool moved = false;
    for (int attempt = 0; attempt < USER_MOVE_ATTEMPTS && !moved; ++attempt) {
        ASSERT_EQ(server().run({"pactl", "move-sink-input", serial, "test-loopback"}).status, ExitStatus::withCode(0));
        moved = eventually(onLoopback, std::chrono::seconds(5));
    }
    ASSERT_TRUE(moved) << "moved by the user";
    const json targets = metadataAbout(server().dump(), stream);
    ASSERT_FALSE(targets.empty());

    // What the default output plays, recorded from its monitor while a capture mutes and a signal
    // ends it: the stream goes to the mute sink and back without passing by there.
    const std::filesystem::path overheard = folder / "speakers.wav";
    const auto recordSpeakers = [&]() -> std::optional<ChildProcess> {
        std::string error;
        std::optional<ChildProcess> recorder = ChildProcess::start(
            server().options({"pw-record", "--target", "test-speakers", "-P", "{ stream.capture.sink = true }", overheard.string()}),
            error);
        EXPECT_TRUE(recorder) << error;
        if (recorder && !eventually([&] {
                const json dump = server().dump();
                const std::optional<json> input = streamOf(dump, recorder->pid(), "Stream/Input/Audio");
                const std::optional<json> speakers = nodeNamed(dump, "test-speakers");
                return input && speakers && linked(dump, (*speakers)["id"], (*input)["id"]);
            })) {
            ADD_FAILURE() << "the default output's monitor is not recorded";
        }
        return recorder;
    };
    const auto loudestOverheard = [&](std::optional<ChildProcess>& recorder) {
        recorder->signal(SIGTERM);
        recorder->waitFor(std::chrono::seconds(5));
        SF_INFO info{};
        SNDFILE* recorded = sf_open(overheard.c_str(), SFM_READ, &info);
        if (!recorded) return std::optional<float>();
        std::vector<float> samples(static_cast<std::size_t>(info.frames * info.channels));
        sf_readf_float(recorded, samples.data(), info.frames);
        sf_close(recorded);
        if (info.frames < info.samplerate / 4) return std::optional<float>();  // too little to tell
        float loudest = 0.0f;
        for (const float sample : samples) loudest = std::max(loudest, std::abs(sample));
        return std::optional<float>(loudest);
    };

    for (const int stop : {SIGTERM, SIGINT, SIGKILL}) {
        // A killed capture cannot give the stream back at once: it passes by the default output.
        std::optional<ChildProcess> recorder = stop == SIGKILL ? std::nullopt : recordSpeakers();
        RunningCapture capture = captureOn(server(), {"1", "mute"});
        ASSERT_EQ(capture.startLines().back(), "started\n");
        EXPECT_TRUE(eventually([&] { return !onLoopback() && !heardOnSpeakers(server(), player->pid()); })) << "muted";
        capture.readSamples(8000);  // half a second muted
        capture.child->signal(stop);
        capture.child->waitFor(std::chrono::seconds(5));
        if (stop == SIGKILL) {
            // A killed capture cannot give it back; the next capture to start does. The session
            // manager first plays the stream on the default output (its target went with the
            // killed capture) and then follows the target given back, which on a loaded machine
            // takes it a while: the next capture runs meanwhile, as it would for a call. It leaves
            // the player out, so that its links to the player do not come and go while the
            // session manager moves the stream: pw-play of PipeWire 0.3.65 crashed there under
            // load (SIGSEGV in its data thread's converter), which took the stream and its
            // targets with it.
            RunningCapture next = captureOn(server(), {std::to_string(player->pid())});
            ASSERT_EQ(next.startLines().back(), "started\n");
            EXPECT_TRUE(eventually(onLoopback, std::chrono::seconds(10)))
                << "given back by the next capture (heard on the speakers: " << heardOnSpeakers(server(), player->pid())
                << ", targets " << metadataAbout(server().dump(), stream) << ")";
            next.child->signal(SIGTERM);
            EXPECT_EQ(next.child->waitFor(std::chrono::seconds(5)), ExitStatus::withCode(0));
        }
        if (const std::optional<ExitStatus> ended = player->waitFor(std::chrono::milliseconds(0))) {
            FAIL() << "the player ended (" << ended->describe() << ") after signal " << stop;
        }
        EXPECT_TRUE(eventually(onLoopback))
            << "back on the loopback after signal " << stop << " (heard on the speakers: " << heardOnSpeakers(server(), player->pid())
            << ")";
        EXPECT_EQ(metadataAbout(server().dump(), stream), targets) << "after signal " << stop;
        if (recorder) {
            const std::optional<float> loudest = loudestOverheard(recorder);
            ASSERT_TRUE(loudest) << "no recording of the default output";
            EXPECT_LT(*loudest, 0.01f) << "the stream was heard on the default output around signal " << stop;
        }
    }
    // The session manager writes its state a second after a change.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    for (const auto& file : std::filesystem::recursive_directory_iterator(server().folder() / "state")) {
        if (!file.is_regular_file()) continue;
        std::ifstream stream(file.path());
        const std::string content((std::istreambuf_iterator<char>(stream)), {});
        EXPECT_EQ(content.find("zentavo-tap-mute"), std::string::npos) << file.path();
    }
}

// The tap's volume is no one's to set: one a mixer sets, which the session manager then keeps and
// sets again on the next capture (WirePlumber 0.4 keeps every stream's), never scales what the
// players are heard at.
TEST_F(PipeWireCapture, AVolumeSetOnTheTapNeverScalesWhatTheCaptureHears) {
    std::optional<ChildProcess> player = playing(server(), folder / "440.wav");
    ASSERT_TRUE(player);
    for (const bool first : {true, false}) {
        SCOPED_TRACE(first ? "the capture whose volume is set" : "the next capture");
        RunningCapture capture = captureOn(server(), {""});
        ASSERT_EQ(capture.startLines().back(), "started\n");
        capture.readSamples(8000);
        if (first) {
            const std::optional<json> tap =
                nodeNamed(server().dump(), "zentavo-incoming-tap-" + std::to_string(capture.child->pid()));
            ASSERT_TRUE(tap);
            const client::CompletedRun set = server().run({"pw-cli", "set-param", std::to_string((*tap)["id"].get<std::uint32_t>()),
                                                           "Props", "{ volume: 0.3, channelVolumes: [ 0.3, 0.3, 0.3, 0.3 ] }"});
            ASSERT_EQ(set.status, ExitStatus::withCode(0)) << set.err;
            capture.readSamples(8000);  // what the change came with
        }
        EXPECT_NEAR(medianToneAmplitude(capture.readSamples(16000), 440.0), AMPLITUDE, 0.03);
        capture.child->signal(SIGTERM);
        EXPECT_EQ(capture.child->waitFor(std::chrono::seconds(5)), ExitStatus::withCode(0));
        // The session manager writes its state a second after a change.
        if (first) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }
}

// A user who moves a stream while a capture mutes it has the last word: it plays there from then
// on, and stays there when the capture ends.
TEST_F(PipeWireCapture, AStreamTheUserMovesDuringAMutedCaptureStaysWhereTheUserPutIt) {
    // A role of its own, new for each run, so that where the session manager remembers it is
    // this run's alone (WirePlumber keeps a moved role's target, which a repeated run would
    // otherwise start on).
    const std::string role = "MovedWhileMuted" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    std::optional<ChildProcess> player = server().play(folder / "440.wav", {"--media-role", role});
    ASSERT_TRUE(player);
    ASSERT_TRUE(eventually([&] { return heardOnSpeakers(server(), player->pid()); }));
    const json node = *streamOf(server().dump(), player->pid());
    const std::uint32_t stream = node["id"];
    const std::string serial = std::to_string(node["info"]["props"].value("object.serial", 0u));
    const auto onLoopback = [&] {
        const json dump = server().dump();
        const std::optional<json> loopback = nodeNamed(dump, "test-loopback");
        return loopback && linked(dump, stream, (*loopback)["id"]) && !heardOnSpeakers(server(), player->pid());
    };
    RunningCapture capture = captureOn(server(), {"1", "mute"});
    ASSERT_EQ(capture.startLines().back(), "started\n");
    ASSERT_TRUE(eventually([&] { return !heardOnSpeakers(server(), player->pid()); })) << "muted";
    // The session manager may miss a move made while it still links the stream (WirePlumber 0.4
    // under load), so the user moves it again, as a user would.
    bool moved = false;
    for (int attempt = 0; attempt < USER_MOVE_ATTEMPTS && !moved; ++attempt) {
        ASSERT_EQ(server().run({"pactl", "move-sink-input", serial, "test-loopback"}).status, ExitStatus::withCode(0));
        moved = eventually(onLoopback, std::chrono::seconds(5));
    }
    ASSERT_TRUE(moved) << "moved by the user";
    capture.readSamples(16000);  // a second in which the capture must leave it there
    EXPECT_TRUE(onLoopback()) << "taken back to the mute sink";
    EXPECT_GT(medianToneAmplitude(capture.readSamples(8000), 440.0), AMPLITUDE - 0.03) << "still captured";
    const json targets = metadataAbout(server().dump(), stream);
    capture.child->signal(SIGTERM);
    EXPECT_EQ(capture.child->waitFor(std::chrono::seconds(5)), ExitStatus::withCode(0));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // what a give-back would take
    EXPECT_TRUE(eventually(onLoopback)) << "where the user put it after the capture";
    EXPECT_EQ(metadataAbout(server().dump(), stream), targets) << "the user's targets kept";
}

#if defined(__linux__)  // subreapers
TEST_F(PipeWireCapture, MutedPlayersAreHeardAgainOnceTheParentHasGone) {
    std::optional<ChildProcess> player = playing(server(), folder / "440.wav");
    ASSERT_TRUE(player);
    ASSERT_TRUE(eventually([&] { return heardOnSpeakers(server(), player->pid()); }));
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const std::string pidFile = (folder / "capture.pid").string();
    std::string error;
    std::optional<ChildProcess> parent = ChildProcess::start(
        server().options({"/bin/sh", "-c", "\"$0\" capture-incoming 1 mute >/dev/null 2>&1 & echo $! >\"$1\"; sleep 3",
                          MIC_HELPER, pidFile}),
        error);
    ASSERT_TRUE(parent) << error;
    EXPECT_TRUE(eventually([&] { return !heardOnSpeakers(server(), player->pid()); })) << "muted while the capture runs";
    ASSERT_EQ(parent->wait(), ExitStatus::withCode(0));
    pid_t capturePid = 0;
    std::ifstream(pidFile) >> capturePid;
    ASSERT_GT(capturePid, 0);
    int status = 0;
    pid_t done = 0;
    const auto orphaned = std::chrono::steady_clock::now();
    while ((done = ::waitpid(capturePid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() - orphaned < std::chrono::seconds(6)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (done == 0) ::kill(capturePid, SIGKILL);
    ASSERT_EQ(done, capturePid) << "the capture outlived its parent";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(eventually([&] { return heardOnSpeakers(server(), player->pid()); })) << "audible again";
}
#endif

// A process stopped (SIGSTOP) while this lives, and let go on (SIGCONT) however the test leaves:
// a server left stopped would hold up everything after it.
class Frozen {
public:
    explicit Frozen(pid_t pid) : pid(pid) { ::kill(pid, SIGSTOP); }
    ~Frozen() { ::kill(pid, SIGCONT); }
    Frozen(const Frozen&) = delete;
    Frozen& operator=(const Frozen&) = delete;

    // Whether the process has stopped by now ('T' in its stat).
    bool stopped() const {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        const std::string line((std::istreambuf_iterator<char>(stat)), {});
        const std::size_t name = line.rfind(')');
        return name != std::string::npos && line.size() > name + 2 && line[name + 2] == 'T';
    }

private:
    pid_t pid;
};

// A host stops a capture as the client library does: SIGTERM, and SIGKILL once a second has
// passed. A muted capture whose server no longer answers ends within that second all the same,
// and says what it could not give back.
TEST_F(PipeWireCapture, AMutedCaptureStopsWithinTheHostsGraceWhenTheServerDoesNotAnswer) {
    constexpr std::chrono::milliseconds HOST_GRACE{1000};  // IncomingCaptureSession's
    const std::unique_ptr<AudioServer> own = AudioServer::startOwn();
    ASSERT_TRUE(own);
    std::optional<ChildProcess> player = playing(*own, folder / "440.wav");
    ASSERT_TRUE(player);
    RunningCapture capture = captureOn(*own, {"1", "mute"});
    ASSERT_EQ(capture.startLines().back(), "started\n");
    ASSERT_TRUE(eventually([&] { return !heardOnSpeakers(*own, player->pid()); })) << "muted";
    // The server itself: the first process the script started after any session bus.
    const std::vector<pid_t> processes = own->processes();
    ASSERT_GE(processes.size(), 3u);
    const Frozen frozen(processes[processes.size() - 3]);
    ASSERT_TRUE(eventually([&] { return frozen.stopped(); }));
    const ChildProcess::Ending ending = capture.child->endWithin(SIGTERM, HOST_GRACE);
    EXPECT_FALSE(ending.killed) << "killed once the host's grace was over";
    EXPECT_EQ(ending.status, ExitStatus::withCode(0)) << ending.status.describe();
    const std::string rest = capture.remainingErr();
    EXPECT_NE(rest.find("zentavo audio: the PipeWire server did not answer within 400 ms, so it could not be told to give 1 "
                        "muted stream back; the next capture to start gives it back\n"),
              std::string::npos)
        << rest;
}

TEST_F(PipeWireCapture, AServerThatGoesAwayEndsTheCaptureWithAnError) {
    const std::unique_ptr<AudioServer> own = AudioServer::startOwn();
    ASSERT_TRUE(own);
    RunningCapture capture = captureOn(*own, {""});
    ASSERT_EQ(capture.startLines().back(), "started\n");
    capture.readSamples(1600);
    // The server itself: the first process the script started after any session bus.
    const std::vector<pid_t> processes = own->processes();
    ASSERT_GE(processes.size(), 3u);
    const pid_t pipewire = processes[processes.size() - 3];
    ASSERT_EQ(::kill(pipewire, SIGKILL), 0);
    EXPECT_EQ(capture.child->waitFor(std::chrono::seconds(5)), ExitStatus::withCode(1));
    std::string rest;
    while (std::optional<std::string> line = capture.child->readErrLine(std::chrono::seconds(1))) rest += *line;
    EXPECT_NE(rest.find("zentavo audio: lost the PipeWire server"), std::string::npos) << rest;
    EXPECT_NE(rest.find("error: audio system failed: 1937010544\n"), std::string::npos) << rest;
}

}  // namespace
}  // namespace zentavo::testing
