// capture-incoming on layouts that Linux desktops commonly have: filter and loopback sinks as the
// default output (an equaliser, pw-loopback), chains of them, and a headset's mono 16 kHz output;
// checked through the captured audio and what the real output (test-speakers) plays.

#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <string>
#include <thread>

#include "AudioServer.h"
#include "BrokenPipe.h"
#include "HeardTone.h"
#include "HelperPaths.h"
#include "RunningCapture.h"
#include "ToneMeasure.h"

namespace zentavo::testing {
namespace {

using client::ChildProcess;
using client::ExitStatus;
using nlohmann::json;

constexpr double AMPLITUDE = 0.25;
constexpr char SPEAKERS[] = "test-speakers";

const AudioServer& server() { return AudioServer::suite(); }

// A filter-chain equaliser (one flat peaking band, so it passes what it is given): its sink takes
// what plays, its playback side plays on `target`, as a desktop's equaliser does.
std::string equaliserConfig(const std::string& name, const std::string& target) {
    return "context.spa-libs = { audio.convert.* = audioconvert/libspa-audioconvert support.* = support/libspa-support }\n"
           "context.modules = [\n"
           "  { name = libpipewire-module-protocol-native }\n"
           "  { name = libpipewire-module-client-node }\n"
           "  { name = libpipewire-module-adapter }\n"
           "  { name = libpipewire-module-filter-chain args = {\n"
           "      node.description = \"Test Equaliser\" media.name = \"Test Equaliser\"\n"
           "      filter.graph = { nodes = [ { type = builtin name = eq label = bq_peaking\n"
           "                                   control = { \"Freq\" = 1000.0 \"Q\" = 1.0 \"Gain\" = 0.0 } } ] }\n"
           "      audio.channels = 2 audio.position = [ FL FR ]\n"
           "      capture.props = { node.name = \"" + name + "\" media.class = Audio/Sink }\n"
           "      playback.props = { node.name = \"" + name + "-out\" target.object = \"" + target + "\" }\n"
           "  } }\n"
           "]\n";
}

// A process that makes a filter sink named `name`, playing on `target`; ended with the object.
struct FilterSink {
    std::optional<ChildProcess> process;
    std::string name;
};

enum class Kind { Loopback, Equaliser };

FilterSink startFilterSink(Kind kind, const std::string& name, const std::string& target, const std::filesystem::path& folder) {
    std::vector<std::string> command;
    if (kind == Kind::Loopback) {
        command = {"pw-loopback", "-n", name, "--capture-props", "media.class=Audio/Sink node.name=" + name,
                   "--playback-props", "node.name=" + name + "-out target.object=" + target};
    } else {
        const std::filesystem::path config = folder / (name + ".conf");
        std::ofstream(config) << equaliserConfig(name, target);
        command = {"pipewire", "-c", config.string()};
    }
    std::string error;
    FilterSink sink{ChildProcess::start(server().options(command), error), name};
    EXPECT_TRUE(sink.process) << error;
    // Ready once its playback side plays on its target.
    EXPECT_TRUE(eventually([&] {
        const json dump = server().dump();
        const std::optional<json> out = nodeNamed(dump, name + "-out");
        const std::optional<json> to = nodeNamed(dump, target);
        return nodeNamed(dump, name) && out && to && linked(dump, (*out)["id"], (*to)["id"]);
    }, std::chrono::seconds(10)))
        << name << " does not play on " << target;
    return sink;
}

// What a node plays, as recorded from its monitor: the left channel's samples at 48 kHz.
class MonitorRecording {
public:
    MonitorRecording(const std::string& node, std::filesystem::path file)
        : file(std::move(file)),
          recorder(ChildProcess::start(server().options({"pw-record", "--target", node, "--rate", "48000", "-P",
                                                         "{ stream.capture.sink = true }", this->file.string()}),
                                       error)) {
        EXPECT_TRUE(recorder) << error;
        if (recorder && !eventually([&] {
                const json dump = server().dump();
                const std::optional<json> input = streamOf(dump, recorder->pid(), "Stream/Input/Audio");
                const std::optional<json> from = nodeNamed(dump, node);
                return input && from && linked(dump, (*from)["id"], (*input)["id"]);
            })) {
            ADD_FAILURE() << "the monitor of " << node << " is not recorded";
        }
    }
    // Ends the recording; its left channel.
    std::vector<float> finish() {
        if (!recorder) return {};
        recorder->signal(SIGTERM);
        recorder->waitFor(std::chrono::seconds(5));
        SF_INFO info{};
        SNDFILE* recorded = sf_open(file.c_str(), SFM_READ, &info);
        if (!recorded || info.channels < 1) return {};
        std::vector<float> frames(static_cast<std::size_t>(info.frames * info.channels));
        sf_readf_float(recorded, frames.data(), info.frames);
        sf_close(recorded);
        std::vector<float> left;
        for (std::size_t i = 0; i < frames.size(); i += static_cast<std::size_t>(info.channels)) left.push_back(frames[i]);
        return left;
    }

private:
    std::filesystem::path file;
    std::string error;
    std::optional<ChildProcess> recorder;
};

class PipeWireDesktopLayouts : public ::testing::Test {
protected:
    void SetUp() override {
        testing::ignoreBrokenPipeSignal();
        std::string pattern = (std::filesystem::temp_directory_path() / "zentavo-layouts-XXXXXX").string();
        folder = ::mkdtemp(pattern.data());
        writeToneWav(folder / "440.wav", 440.0, 48000, 2, 60.0, AMPLITUDE);
        writeToneWav(folder / "1000.wav", 1000.0, 48000, 2, 60.0, AMPLITUDE);
    }
    void TearDown() override {
        setDefaultSink(SPEAKERS);
        std::filesystem::remove_all(folder);
    }

    static void setDefaultSink(const std::string& name) {
        ASSERT_EQ(server().run({"pactl", "set-default-sink", name}).status, ExitStatus::withCode(0));
        ASSERT_TRUE(eventually([&] { return server().defaultName("default.audio.sink") == name; })) << name;
    }

    // A player whose stream plays on `sink` already.
    std::optional<ChildProcess> playingOn(const std::string& tone, const std::string& sink) const {
        std::optional<ChildProcess> player = server().play(folder / tone);
        if (player && !eventually([&] { return playsOn(player->pid(), sink); }, std::chrono::seconds(5))) {
            ADD_FAILURE() << "player " << tone << " does not play on " << sink;
        }
        return player;
    }

    static bool playsOn(pid_t player, const std::string& sink) {
        const json dump = server().dump();
        const std::optional<json> stream = streamOf(dump, player);
        const std::optional<json> node = nodeNamed(dump, sink);
        return stream && node && linked(dump, (*stream)["id"], (*node)["id"]);
    }

    std::filesystem::path folder;
};

RunningCapture captureOn(const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {MIC_HELPER, "capture-incoming"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return RunningCapture(server().options(command));
}

// The second of `samples` from `from` on (at `rate`), as a vector of its own.
std::vector<float> lastSecond(const std::vector<float>& samples, std::size_t rate) {
    if (samples.size() < rate) return samples;
    return std::vector<float>(samples.end() - static_cast<std::ptrdiff_t>(rate), samples.end());
}

// Whatever filter sinks stand between the players and the speakers, each process is heard once,
// at its own level, an excluded one never; and a mute silences only the processes captured: the
// filters' own playback goes on, carrying the excluded one to the speakers.
TEST_F(PipeWireDesktopLayouts, ProcessesAreHeardWhereTheyPlayWhateverFilterSinksStandBeforeTheSpeakers) {
    struct Case {
        const char* name;
        std::vector<Kind> chain;  // the filters, from the default output to the speakers
    };
    const std::vector<Case> cases = {{"pw-loopback sink", {Kind::Loopback}},
                                     {"filter-chain equaliser", {Kind::Equaliser}},
                                     {"a loopback into an equaliser", {Kind::Loopback, Kind::Equaliser}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built from the speakers' end: each filter plays on the one after it.
        std::vector<FilterSink> filters;
        std::string next = SPEAKERS;
        for (std::size_t i = c.chain.size(); i-- > 0;) {
            const std::string name = "test-filter-" + std::to_string(i);
            filters.push_back(startFilterSink(c.chain[i], name, next, folder));
            next = name;
        }
        const std::string output = next;
        setDefaultSink(output);
        std::optional<ChildProcess> heard = playingOn("440.wav", output);
        std::optional<ChildProcess> excluded = playingOn("1000.wav", output);
        ASSERT_TRUE(heard && excluded);

        for (const bool mute : {false, true}) {
            SCOPED_TRACE(mute ? "muted" : "not muted");
            std::vector<std::string> arguments = {std::to_string(excluded->pid())};
            if (mute) arguments.push_back("mute");
            RunningCapture capture = captureOn(arguments);
            ASSERT_EQ(capture.startLines().back(), "started\n");
            std::optional<MonitorRecording> speakers;
            if (mute) {
                EXPECT_TRUE(eventually([&] { return !playsOn(heard->pid(), output); })) << "the captured player muted";
                speakers.emplace(SPEAKERS, folder / "speakers.wav");
            }
            ASSERT_TRUE(readUntilHeard(capture, 440.0, AMPLITUDE / 4)) << "the tap hears the player";
            const std::vector<float> second = capture.readSamples(16000);
            EXPECT_NEAR(medianToneAmplitude(second, 440.0), AMPLITUDE, 0.03) << "the player heard once, at its level";
            EXPECT_LT(toneAmplitude(second, 1000.0), 0.01) << "the excluded player heard";
            if (speakers) {
                const std::vector<float> played = lastSecond(speakers->finish(), 48000);
                ASSERT_GE(played.size(), 24000u) << "too little recorded of the speakers";
                EXPECT_NEAR(medianToneAmplitude(played, 1000.0, 4800, 48000.0), AMPLITUDE, 0.05)
                    << "the excluded player on the speakers, through the filters";
                EXPECT_LT(medianToneAmplitude(played, 440.0, 4800, 48000.0), 0.01) << "the muted player on the speakers";
            }
            capture.child->signal(SIGTERM);
            EXPECT_EQ(capture.child->waitFor(std::chrono::seconds(5)), ExitStatus::withCode(0));
            EXPECT_TRUE(eventually([&] { return playsOn(heard->pid(), output); })) << "the player back on " << output;
        }
        setDefaultSink(SPEAKERS);
    }
}

// A loopback of a microphone (a user listening to themselves): its playback side is run by its
// capture side, and a link to it stalled the tap altogether (no output at all, not even silence),
// on PipeWire 0.3, which records nothing of such a stream (pw-record neither). The capture goes on,
// hearing the other players.
TEST_F(PipeWireDesktopLayouts, ALoopbackOfAMicrophoneNeverStallsTheCapture) {
    std::string error;
    std::optional<ChildProcess> loopback = ChildProcess::start(
        server().options({"pw-loopback", "-n", "test-mic-loopback", "--capture-props", "target.object=test-usb-mic",
                          "--playback-props", "node.name=test-mic-loopback-out target.object=test-speakers"}),
        error);
    ASSERT_TRUE(loopback) << error;
    ASSERT_TRUE(eventually([&] {
        const json dump = server().dump();
        const std::optional<json> out = nodeNamed(dump, "test-mic-loopback-out");
        const std::optional<json> speakers = nodeNamed(dump, SPEAKERS);
        return out && speakers && linked(dump, (*out)["id"], (*speakers)["id"]);
    }, std::chrono::seconds(10)));
    writeToneWav(folder / "660.wav", 660.0, 48000, 2, 60.0, AMPLITUDE);
    std::optional<ChildProcess> player = playingOn("660.wav", SPEAKERS);
    ASSERT_TRUE(player);
    RunningCapture capture = captureOn({""});
    ASSERT_EQ(capture.startLines().back(), "started\n");
    const std::optional<std::vector<float>> settled = capture.readSamplesWithin(8000, std::chrono::seconds(5));
    ASSERT_TRUE(settled) << "no output";
    EXPECT_NEAR(medianToneAmplitude(capture.readSamples(16000), 660.0), AMPLITUDE, 0.03) << "the other player";
    capture.child->signal(SIGTERM);
    EXPECT_EQ(capture.child->waitFor(std::chrono::seconds(5)), ExitStatus::withCode(0));
}

// A module of the server's (pactl load-module), unloaded with this.
class LoadedModule {
public:
    explicit LoadedModule(const std::vector<std::string>& arguments) {
        std::vector<std::string> command = {"pactl", "load-module"};
        command.insert(command.end(), arguments.begin(), arguments.end());
        const client::CompletedRun loaded = server().run(command);
        EXPECT_EQ(loaded.status, ExitStatus::withCode(0)) << loaded.err;
        index = loaded.out.substr(0, loaded.out.find_first_of("\r\n"));
    }
    ~LoadedModule() {
        if (!index.empty()) server().run({"pactl", "unload-module", index});
    }
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;

private:
    std::string index;
};

// A headset in its call profile plays mono at 16 kHz: the player's converter mixes a stereo
// player down for it, to the mean or 3 dB above it by the output's channel (a MONO one, as
// Bluetooth's call profile has, or a centre one) and PipeWire's release. Each capture hears the
// player at the level that stereo speakers give, mono players and stereo ones alike, every time.
TEST_F(PipeWireDesktopLayouts, APlayerReadsTheSameOnAMonoHeadsetOutputAsOnStereoSpeakersEveryTime) {
    const LoadedModule headset({"module-null-sink", "sink_name=test-headset", "rate=16000", "channels=1", "channel_map=mono"});
    const LoadedModule centre({"module-null-sink", "sink_name=test-centre-headset", "rate=16000", "channels=1",
                               "channel_map=front-center"});
    writeToneWav(folder / "440-mono.wav", 440.0, 48000, 1, 60.0, AMPLITUDE);
    struct Case {
        const char* output;
        const char* tone;
        int captures;
    };
    const std::vector<Case> cases = {{SPEAKERS, "440.wav", 2},
                                     {SPEAKERS, "440-mono.wav", 2},
                                     {"test-headset", "440.wav", 10},
                                     {"test-headset", "440-mono.wav", 3},
                                     {"test-centre-headset", "440.wav", 3},
                                     {"test-centre-headset", "440-mono.wav", 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tone) + " on " + c.output);
        setDefaultSink(c.output);
        std::optional<ChildProcess> player = playingOn(c.tone, c.output);
        ASSERT_TRUE(player);
        int heard = 0;
        for (int run = 0; run < c.captures; ++run) {
            RunningCapture capture = captureOn({""});
            ASSERT_EQ(capture.startLines().back(), "started\n");
            EXPECT_TRUE(readUntilHeard(capture, 440.0, AMPLITUDE / 4)) << "capture " << run + 1 << " hears the player";
            const double level = medianToneAmplitude(capture.readSamples(16000), 440.0);
            EXPECT_NEAR(level, AMPLITUDE, 0.03) << "capture " << run + 1;
            if (std::abs(level - AMPLITUDE) <= 0.03) ++heard;
            capture.child->signal(SIGTERM);
            EXPECT_EQ(capture.child->waitFor(std::chrono::seconds(5)), ExitStatus::withCode(0));
        }
        EXPECT_EQ(heard, c.captures) << "captures that heard the player at its level";
    }
}

}  // namespace
}  // namespace zentavo::testing
