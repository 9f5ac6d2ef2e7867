// ZentavoMicHelper on a real PipeWire server (a private one, scripts/audio-server.sh): a device
// command on a graph of 200 nodes, the latency from a player's write to the helper's standard
// output, and what a running capture costs (memory; the server's, the player's and its own
// wake-ups and its CPU against pw-record of the output to a pipe, each alone on the same graph; and
// against pw-record linked by hand as the tap is, which tells what the tap's links cost in
// PipeWire's scheduling from what the helper's own work costs).
// Prints Markdown tables.
//
// Also whether the capture's output keeps real-time pace while players start and stop and a
// microphone is recorded, and what a tone above the output's highest frequency leaves behind.
//
//   zentavo-bench-pipewire [--nodes N] [--runs R] [--seconds S] [--continuity C] [--cost-rounds K]
//                          [--cost-seconds T] [--summary FILE]

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ServerEnvironment.h"
#include "pipewire/RealtimeThreads.h"
#include "ToolCommandLine.h"
#include "RunToCompletion.h"
#include "zentavo/protocol/DeviceReplies.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace zentavo::protocol;
using zentavo::client::ChildOptions;
using zentavo::client::ChildProcess;
using zentavo::client::CompletedRun;
using zentavo::client::ExitStatus;

constexpr int PLAYER_RATE = 48000;
// What the players ask of the graph: 100 ms, as pw-play and many music players do.
constexpr char PLAYER_LATENCY[] = "4800/48000";
// The players' node name, and that of pw-record linked as the tap is.
constexpr char PLAYER_NODE[] = "zentavo-bench-impulses";
constexpr char LINKED_RECORDER_NODE[] = "zentavo-bench-linked-recorder";
// How long pw-link is tried while that pw-record's ports are not there yet.
constexpr int LINK_ATTEMPTS = 50;
constexpr auto LINK_RETRY = std::chrono::milliseconds(100);
constexpr double IMPULSE_INTERVAL_SECONDS = 0.5;
constexpr int IMPULSE_FRAMES = 48;  // 1 ms at full scale
constexpr float DETECTION_LEVEL = 0.3f;
constexpr double OUTPUT_RATE = 16000.0;
constexpr auto PLAYER_ON = std::chrono::seconds(2);
constexpr auto PLAYER_PERIOD = std::chrono::seconds(5);
constexpr double TONE_AMPLITUDE = 0.25;
// Above the 8 kHz that the 16 kHz output carries: unfiltered, it would fold to 7 kHz.
constexpr double ALIASING_TONE_HZ = 9000.0;
constexpr double ALIAS_HZ = 2.0 * (OUTPUT_RATE / 2.0) - ALIASING_TONE_HZ;

constexpr char USAGE[] =
    "usage: zentavo-bench-pipewire [--nodes N] [--runs R] [--seconds S] [--continuity C] [--cost-rounds K]\n"
    "                              [--cost-seconds T] [--summary FILE]\n"
    "  On a private PipeWire server: ZentavoMicHelper's device commands on a graph of N nodes\n"
    "  (default 200; median of R runs, default 20), a capture of S seconds (default 30) that\n"
    "  measures the latency from a player's write to the helper's output and its memory; then, in K\n"
    "  turns (default 5) of T seconds (default 10), the capture, pw-record of the output to a pipe and\n"
    "  pw-record linked as the tap is, each alone on the same graph: the server's wake-ups, the\n"
    "  player's, theirs, and their CPU;\n"
    "  and a capture of C seconds (default 60) while a microphone is recorded and a player plays\n"
    "  2 s of every 5: output seconds per wall second and the worst gap; then the alias a 9 kHz\n"
    "  tone leaves in the capture. The players ask the graph for 100 ms, as pw-play does.\n"
    "  --summary writes the headline figures to FILE as NAME=VALUE lines.\n";

std::uint64_t monotonicNanoseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
}

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(std::lround(fraction * static_cast<double>(values.size() - 1)));
    return values[index];
}

// A player of this process: silence with a short full-scale impulse every half second, each
// impulse's write time noted; or, given a frequency, a steady tone of TONE_AMPLITUDE.
class Player {
public:
    Player() = default;
    explicit Player(double toneHz) : toneHz(toneHz) {}

    bool start() {
        loop = pw_thread_loop_new("zentavo-bench-player", nullptr);
        static const pw_stream_events events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.process = [](void* data) { static_cast<Player*>(data)->process(); };
            return e;
        }();
        // The realtime client configuration, as pw-play's: its data thread keeps up with the
        // graph's cycles however busy the machine is.
        context = pw_context_new(pw_thread_loop_get_loop(loop), zentavo::pipewire::realtimeClientProperties(), 0);
        core = context ? pw_context_connect(context, nullptr, 0) : nullptr;
        if (!core) return false;
        stream = pw_stream_new(core, PLAYER_NODE,
                               pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback", PW_KEY_MEDIA_ROLE,
                                                 "Music", PW_KEY_NODE_LATENCY, PLAYER_LATENCY, PW_KEY_NODE_NAME, PLAYER_NODE,
                                                 nullptr));
        if (!stream) return false;
        pw_stream_add_listener(stream, &listener, &events, this);
        std::uint8_t buffer[1024];
        spa_pod_builder builder{};
        spa_pod_builder_init(&builder, buffer, sizeof buffer);  // not the C-only initialiser macro
        spa_audio_info_raw format{};
        format.format = SPA_AUDIO_FORMAT_F32;
        format.rate = PLAYER_RATE;
        format.channels = 1;
        format.position[0] = SPA_AUDIO_CHANNEL_MONO;
        const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &format)};
        if (pw_stream_connect(stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                              static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                           PW_STREAM_FLAG_RT_PROCESS),
                              params, 1) < 0) {
            return false;
        }
        return pw_thread_loop_start(loop) == 0;
    }

    void stop() {
        pw_thread_loop_stop(loop);
        if (stream) pw_stream_destroy(stream);
        if (core) pw_core_disconnect(core);
        if (context) pw_context_destroy(context);
        pw_thread_loop_destroy(loop);
    }

    std::vector<std::uint64_t> impulses() {
        std::lock_guard lock(mutex);
        return written;
    }

    // The graph's cycles this player has been woken for so far.
    std::uint64_t cycles() const { return woken.load(std::memory_order_relaxed); }

private:
    void process() {
        woken.fetch_add(1, std::memory_order_relaxed);
        pw_buffer* b = pw_stream_dequeue_buffer(stream);
        if (!b) return;
        spa_data& data = b->buffer->datas[0];
        if (!data.data) {
            pw_stream_queue_buffer(stream, b);
            return;
        }
        auto* samples = static_cast<float*>(data.data);
        std::uint32_t frames = data.maxsize / sizeof(float);
        if (b->requested > 0) frames = std::min<std::uint32_t>(frames, static_cast<std::uint32_t>(b->requested));
        std::fill(samples, samples + frames, 0.0f);
        if (toneHz > 0.0) {
            for (std::uint32_t i = 0; i < frames; ++i, ++toneFrame) {
                samples[i] = static_cast<float>(TONE_AMPLITUDE * std::sin(2.0 * M_PI * toneHz * static_cast<double>(toneFrame) / PLAYER_RATE));
            }
        }
        const std::uint64_t now = monotonicNanoseconds();
        if (toneHz <= 0.0 && now - lastImpulse >= static_cast<std::uint64_t>(IMPULSE_INTERVAL_SECONDS * 1e9)) {
            std::fill(samples, samples + std::min<std::uint32_t>(frames, IMPULSE_FRAMES), 1.0f);
            lastImpulse = now;
            std::lock_guard lock(mutex);
            written.push_back(now);
        }
        data.chunk->offset = 0;
        data.chunk->stride = sizeof(float);
        data.chunk->size = frames * sizeof(float);
        pw_stream_queue_buffer(stream, b);
    }

    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_stream* stream = nullptr;
    spa_hook listener{};
    double toneHz = 0.0;
    std::uint64_t toneFrame = 0;
    std::uint64_t lastImpulse = 0;
    std::mutex mutex;
    std::vector<std::uint64_t> written;
    std::atomic<std::uint64_t> woken{0};
};

// The amplitude of the `hertz` component of 16 kHz `samples`.
double toneAmplitude(const std::vector<float>& samples, double hertz) {
    double real = 0.0, imaginary = 0.0;
    for (std::size_t n = 0; n < samples.size(); ++n) {
        const double angle = 2.0 * M_PI * hertz * static_cast<double>(n) / OUTPUT_RATE;
        real += samples[n] * std::cos(angle);
        imaginary -= samples[n] * std::sin(angle);
    }
    return 2.0 * std::hypot(real, imaginary) / static_cast<double>(samples.size());
}

double decibelsBelowTone(double amplitude) { return 20.0 * std::log10(std::max(amplitude, 1e-12) / TONE_AMPLITUDE); }

// Reads exactly `count` samples of the capture, or fewer when it ends or stalls for 5 s.
std::vector<float> readSamples(ChildProcess& capture, std::size_t count) {
    std::vector<float> samples(count);
    std::size_t done = 0;
    capture.readExactly(capture.stdoutFd(), samples.data(), count * sizeof(float), done, Clock::now() + std::chrono::seconds(5));
    samples.resize(done / sizeof(float));
    return samples;
}

// How often a process's threads have gone to sleep of their own accord (each such sleep is a
// wake-up later): the sum of their voluntary context switches.
long wakeUpsOf(pid_t pid) {
    long total = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stol(line.substr(line.find(':') + 1));
        }
    }
    return total;
}

// The time all of a process's threads have run, in nanoseconds (the first field of each thread's
// schedstat): finer than the clock ticks of its stat, which a process this light crosses a few
// times a second.
double runNanosecondsOf(pid_t pid) {
    double total = 0.0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream schedstat(task.path() / "schedstat");
        double ran = 0.0;
        if (schedstat >> ran) total += ran;
    }
    return total;
}

// The PipeWire server's process among those the script started (FOLDER/pids: PID, start time,
// boot, program).
pid_t serverProcess(const std::filesystem::path& folder) {
    std::ifstream in(folder / "pids");
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        long pid = 0;
        std::string started, boot, program;
        if (fields >> pid >> started >> boot >> program && std::filesystem::path(program).filename() == "pipewire") {
            return static_cast<pid_t>(pid);
        }
    }
    return 0;
}

// What a recording process costs the graph and the machine over a measure, per second: its own
// CPU (a share of one core) and wake-ups, the server's wake-ups and the player's cycles.
struct Cost {
    double cpuPercent = 0.0;
    double ownWakeUps = 0.0;
    double serverWakeUps = 0.0;
    double playerCycles = 0.0;
};

// Measures `process` for `seconds` while reading all it writes on standard output (as a pipe's
// reader does), the player playing.
Cost measureCost(ChildProcess& process, pid_t server, const Player& player, int seconds) {
    std::vector<char> sink(65536);
    // A second to settle: the links made, the graph's cycle chosen.
    const auto drainFor = [&](Clock::duration length) {
        for (const auto until = Clock::now() + length; Clock::now() < until;) {
            pollfd ready{process.stdoutFd(), POLLIN, 0};
            if (::poll(&ready, 1, 50) > 0 && ::read(process.stdoutFd(), sink.data(), sink.size()) <= 0) break;
        }
    };
    drainFor(std::chrono::seconds(1));
    const double ran = runNanosecondsOf(process.pid());
    const long own = wakeUpsOf(process.pid()), serverBefore = wakeUpsOf(server);
    const std::uint64_t cycles = player.cycles();
    const auto start = Clock::now();
    drainFor(std::chrono::seconds(seconds));
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    Cost cost;
    cost.cpuPercent = 100.0 * (runNanosecondsOf(process.pid()) - ran) / 1e9 / elapsed;
    cost.ownWakeUps = static_cast<double>(wakeUpsOf(process.pid()) - own) / elapsed;
    cost.serverWakeUps = static_cast<double>(wakeUpsOf(server) - serverBefore) / elapsed;
    cost.playerCycles = static_cast<double>(player.cycles() - cycles) / elapsed;
    return cost;
}

// Which recording process a cost turn measures: pw-record of the output's monitor, the capture,
// or pw-record linked by hand as the tap links itself (the player's stream, which the session
// manager gives the output's two channels, into its two sides, the output's first monitor port
// into its clock port), which tells the cost of the tap's links in PipeWire's scheduling from the
// cost of the helper's own work.
enum class Peer { Recorder, Capture, LinkedRecorder };

// Links the hand-linked recorder as the tap is linked, once its ports are there.
template <typename Options>
bool linkAsTheTapIs(const Options& options, const std::string& pwLink) {
    const std::string recorder = LINKED_RECORDER_NODE, player = PLAYER_NODE;
    const std::vector<std::pair<std::string, std::string>> links = {{player + ":output_FL", recorder + ":input_FL"},
                                                                    {player + ":output_FR", recorder + ":input_FR"},
                                                                    {"test-speakers:monitor_FL", recorder + ":input_AUX0"}};
    for (const auto& [output, input] : links) {
        bool made = false;
        for (int attempt = 0; attempt < LINK_ATTEMPTS && !made; ++attempt) {
            made = zentavo::client::runToCompletion(options({pwLink, output, input}), "").status == ExitStatus::withCode(0);
            if (!made) std::this_thread::sleep_for(LINK_RETRY);
        }
        if (!made) return false;
    }
    return true;
}

long peakKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}


}  // namespace

int main(int argc, char** argv) {
    if (const auto answered = zentavo::tools::answerHelpOrVersion(argc, argv, "zentavo-bench-pipewire", USAGE)) return *answered;
    int nodes = 200, runs = 20, seconds = 30, continuity = 60, costRounds = 5, costSeconds = 10;
    std::string summary;
    for (int i = 1; i < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--summary" && i + 1 < argc) {
            summary = argv[i + 1];
            continue;
        }
        const bool known = i + 1 < argc && ((option == "--nodes" && zentavo::tools::parseCount(argv[i + 1], 5, 5000, nodes)) ||
                                            (option == "--runs" && zentavo::tools::parseCount(argv[i + 1], 1, 1000, runs)) ||
                                            (option == "--seconds" && zentavo::tools::parseCount(argv[i + 1], 3, 3600, seconds)) ||
                                            (option == "--continuity" && zentavo::tools::parseCount(argv[i + 1], 5, 3600, continuity)) ||
                                            (option == "--cost-rounds" && zentavo::tools::parseCount(argv[i + 1], 1, 100, costRounds)) ||
                                            (option == "--cost-seconds" && zentavo::tools::parseCount(argv[i + 1], 2, 3600, costSeconds)));
        if (!known) {
            std::fputs(USAGE, stderr);
            return 2;
        }
    }
    const std::string helper = zentavo::tools::helperProgram("ZentavoMicHelper");
    std::string folder = (std::filesystem::temp_directory_path() / "zentavo-bench-pipewire-XXXXXX").string();
    if (!::mkdtemp(folder.data())) return 1;
    const auto script = [&](const char* action) {
        return zentavo::client::runToCompletion(ChildOptions::command({"/bin/bash", ZENTAVO_AUDIO_SERVER_SCRIPT, action, folder}), "");
    };
    if (const CompletedRun started = script("start"); started.status != ExitStatus::withCode(0)) {
        std::fprintf(stderr, "zentavo-bench-pipewire: the private server did not start: %s", started.err.c_str());
        return 1;
    }
    const std::map<std::string, std::string> environment = zentavo::tools::readServerEnvironment(std::filesystem::path(folder) / "environment");
    for (const auto& [key, value] : environment) ::setenv(key.c_str(), value.c_str(), 1);
    ::unsetenv("ZENTAVO_AUDIO_SIM");
    ::unsetenv("ZENTAVO_AUDIO_BACKEND");
    const auto options = [&](std::vector<std::string> arguments) {
        ChildOptions made = ChildOptions::command(std::move(arguments));
        made.closeStdin = true;
        return made;
    };
    int status = 0;

    // The graph grows to N nodes: the server's own, its four devices, and null sinks.
    const std::string pwCli = std::filesystem::exists("/usr/bin/pw-cli") ? "/usr/bin/pw-cli" : "pw-cli";
    for (int i = 0; i < nodes - 6; ++i) {
        const std::string node = "{ factory.name=support.null-audio-sink node.name=bench-sink-" + std::to_string(i) +
                                 " node.description=\"Bench Sink " + std::to_string(i) +
                                 "\" media.class=Audio/Sink object.linger=true audio.position=[FL FR] }";
        zentavo::client::runToCompletion(options({pwCli, "create-node", "adapter", node}), "");
    }
    std::printf("A private PipeWire server (scripts/audio-server.sh) with %d nodes; device commands: median and 90th\n"
                "percentile of %d runs. Capture: %d s with a player of this process writing a 1 ms full-scale impulse every\n"
                "%.1f s; latency from the player's write (its process callback) to the impulse's arrival on the helper's\n"
                "standard output.\n\n",
                nodes, runs, seconds, IMPULSE_INTERVAL_SECONDS);
    std::printf("| Measure | median | 90th percentile |\n|---|---:|---:|\n");
    std::map<std::string, double> figures;
    for (const std::vector<std::string>& command : {std::vector<std::string>{std::string(LIST_COMMAND)}, {std::string(GET_REAL_MIC_COMMAND)}, {std::string(GET_INPUT_DEFAULT_COMMAND)}}) {
        std::vector<double> times;
        std::vector<std::string> arguments = {helper};
        arguments.insert(arguments.end(), command.begin(), command.end());
        for (int run = 0; run < runs; ++run) {
            const auto start = Clock::now();
            const CompletedRun result = zentavo::client::runToCompletion(options(arguments), "");
            times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            if (result.status != ExitStatus::withCode(0) || result.out.empty()) status = 1;
        }
        std::printf("| `%s` (ms) | %.1f | %.1f |\n", command.front().c_str(), percentile(times, 0.5), percentile(times, 0.9));
        if (command.front() == LIST_COMMAND) figures["list_median_ms"] = percentile(times, 0.5);
    }

    pw_init(nullptr, nullptr);
    Player player;
    if (!player.start()) {
        std::fprintf(stderr, "zentavo-bench-pipewire: the player did not start\n");
        return 1;
    }
    ::signal(SIGPIPE, SIG_IGN);  // this benchmark reads the capture; a write to it must not end it
    std::string error;
    const std::string pwRecord = std::filesystem::exists("/usr/bin/pw-record") ? "/usr/bin/pw-record" : "pw-record";
    const std::string pwLink = std::filesystem::exists("/usr/bin/pw-link") ? "/usr/bin/pw-link" : "pw-link";
    std::optional<ChildProcess> capture = ChildProcess::start(options({helper, std::string(CAPTURE_COMMAND), ""}), error);
    if (!capture) {
        std::fprintf(stderr, "zentavo-bench-pipewire: %s\n", error.c_str());
        return 1;
    }
    while (std::optional<std::string> line = capture->readErrLine(std::chrono::seconds(10))) {
        if (*line == "started\n") break;
    }
    std::vector<std::uint64_t> arrivals;
    const auto measuring = Clock::now();
    bool inImpulse = false;
    std::vector<float> chunk(4096);
    while (Clock::now() - measuring < std::chrono::seconds(seconds)) {
        pollfd ready{capture->stdoutFd(), POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0) continue;
        const ssize_t got = ::read(capture->stdoutFd(), chunk.data(), chunk.size() * sizeof(float));
        if (got <= 0) break;
        const std::uint64_t now = monotonicNanoseconds();
        for (std::size_t i = 0; i < static_cast<std::size_t>(got) / sizeof(float); ++i) {
            const bool loud = std::fabs(chunk[i]) > DETECTION_LEVEL;
            if (loud && !inImpulse) arrivals.push_back(now);
            inImpulse = loud;
        }
    }
    const long peak = peakKiB(capture->pid());
    capture->signal(SIGTERM);
    capture->wait();

    // What the capture costs, against PipeWire's own recorder of the output to a pipe (pw-record
    // ... - | cat), and against pw-record linked as the tap is: each alone on the same graph with the
    // same player, in turns, so that all three see the same machine; medians of the turns.
    const pid_t server = serverProcess(folder);
    std::vector<Cost> recorderCosts, captureCosts, linkedRecorderCosts;
    for (int round = 0; round < costRounds && status == 0; ++round) {
        for (const Peer peer : {Peer::Recorder, Peer::Capture, Peer::LinkedRecorder}) {
            std::optional<ChildProcess> measured = ChildProcess::start(
                peer == Peer::Capture ? options({helper, std::string(CAPTURE_COMMAND), ""})
                : peer == Peer::Recorder
                    ? options({pwRecord, "--target", "test-speakers", "-P", "{ stream.capture.sink = true }", "--rate", "16000",
                               "--channels", "1", "-"})
                    // Linked by hand below: PipeWire's own switch for streams that link nothing themselves.
                    : options({"/usr/bin/env", "PIPEWIRE_AUTOCONNECT=false", pwRecord, "-P",
                               std::string("{ node.name = ") + LINKED_RECORDER_NODE + " }", "--rate", "16000", "--channels", "4",
                               "--channel-map", "FL,FR,FC,AUX0", "-"}),
                error);
            if (!measured) {
                std::fprintf(stderr, "zentavo-bench-pipewire: %s\n", error.c_str());
                status = 1;
                break;
            }
            if (peer == Peer::Capture) {
                while (std::optional<std::string> line = measured->readErrLine(std::chrono::seconds(10))) {
                    if (*line == "started\n") break;
                }
            }
            if (peer == Peer::LinkedRecorder && !linkAsTheTapIs(options, pwLink)) {
                std::fprintf(stderr, "zentavo-bench-pipewire: pw-record could not be linked as the tap is\n");
                status = 1;
            }
            (peer == Peer::Capture ? captureCosts : peer == Peer::Recorder ? recorderCosts : linkedRecorderCosts)
                .push_back(measureCost(*measured, server, player, costSeconds));
            measured->signal(SIGTERM);
            measured->wait();
        }
    }
    player.stop();
    const auto median = [](const std::vector<Cost>& costs, double Cost::*measure) {
        std::vector<double> values;
        for (const Cost& cost : costs) values.push_back(cost.*measure);
        return percentile(values, 0.5);
    };
    // Each arrival belongs to the last impulse written before it.
    const std::vector<std::uint64_t> written = player.impulses();
    std::vector<double> latencies;
    for (const std::uint64_t arrival : arrivals) {
        const auto after = std::upper_bound(written.begin(), written.end(), arrival);
        if (after == written.begin()) continue;
        latencies.push_back(static_cast<double>(arrival - *(after - 1)) / 1e6);
    }
    std::printf("| latency, player's write to the helper's output (ms; %zu impulses) | %.1f | %.1f |\n", latencies.size(),
                percentile(latencies, 0.5), percentile(latencies, 0.9));
    std::printf("| capture's peak resident memory (MiB) | %.1f | |\n", static_cast<double>(peak) / 1024.0);
    if (latencies.size() < 3) status = 1;

    std::printf("\nWhat a running capture costs, against pw-record of the output to a pipe: each alone on the same graph,\n"
                "with the same player, %d turns of %d s each; medians. The last columns: pw-record linked as the tap\n"
                "is (from the player's stream, its clock port from the output's monitor), to a pipe.\n\n",
                costRounds, costSeconds);
    std::printf("| Per second | capture | pw-record | capture / pw-record | pw-record linked as the tap | capture / it |\n"
                "|---|---:|---:|---:|---:|---:|\n");
    const std::vector<std::pair<const char*, double Cost::*>> rows = {
        {"the server's wake-ups", &Cost::serverWakeUps},
        {"the player's cycles (its wake-ups)", &Cost::playerCycles},
        {"the recording process's wake-ups, all its threads", &Cost::ownWakeUps},
        {"the recording process's CPU (% of one core)", &Cost::cpuPercent}};
    for (const auto& [name, measure] : rows) {
        const double ours = median(captureCosts, measure), theirs = median(recorderCosts, measure),
                     linked = median(linkedRecorderCosts, measure);
        std::printf("| %s | %.2f | %.2f | %.2f | %.2f | %.2f |\n", name, ours, theirs, ours / theirs, linked, ours / linked);
    }
    figures["linked_recorder_server_wakeups_ratio"] =
        median(linkedRecorderCosts, &Cost::serverWakeUps) / median(recorderCosts, &Cost::serverWakeUps);
    figures["capture_cpu_ratio_to_linked_recorder"] =
        median(captureCosts, &Cost::cpuPercent) / median(linkedRecorderCosts, &Cost::cpuPercent);
    figures["server_wakeups_ratio"] = median(captureCosts, &Cost::serverWakeUps) / median(recorderCosts, &Cost::serverWakeUps);
    figures["player_cycles_ratio"] = median(captureCosts, &Cost::playerCycles) / median(recorderCosts, &Cost::playerCycles);
    figures["capture_cpu_ratio"] = median(captureCosts, &Cost::cpuPercent) / median(recorderCosts, &Cost::cpuPercent);
    if (latencies.size() < 3) status = 1;

    std::printf("\n| Measure | value | |\n|---|---:|---:|\n");
    // Continuity: a call records the microphone all along, and the far end's players come and go.
    // The output must keep real-time pace throughout: silence where nothing plays, never nothing.
    std::optional<ChildProcess> recorder = ChildProcess::start(
        options({pwRecord, "--target", "test-builtin-mic", (std::filesystem::path(folder) / "recorded.wav").string()}), error);
    std::optional<ChildProcess> steady = recorder ? ChildProcess::start(options({helper, std::string(CAPTURE_COMMAND), ""}), error) : std::nullopt;
    if (!recorder || !steady) {
        std::fprintf(stderr, "zentavo-bench-pipewire: %s\n", error.c_str());
        script("stop");
        std::filesystem::remove_all(folder);
        return 1;
    }
    while (std::optional<std::string> line = steady->readErrLine(std::chrono::seconds(10))) {
        if (*line == "started\n") break;
    }
    // What the capture wrote before the measure begins is not counted.
    for (pollfd pending{steady->stdoutFd(), POLLIN, 0}; ::poll(&pending, 1, 0) > 0;) {
        if (::read(steady->stdoutFd(), chunk.data(), chunk.size() * sizeof(float)) <= 0) break;
    }
    // The players come and go on a thread of their own, so that starting and stopping them never
    // holds up the reading here.
    const auto continuing = Clock::now();
    std::atomic<bool> continuityOver{false};
    bool playersFailed = false;
    std::thread switcher([&] {
        std::optional<Player> playing;
        while (!continuityOver) {
            const bool on = (Clock::now() - continuing) % PLAYER_PERIOD < PLAYER_ON;
            if (on && !playing) {
                playing.emplace();
                if (!playing->start()) playersFailed = true;
            } else if (!on && playing) {
                playing->stop();
                playing.reset();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (playing) playing->stop();
    });
    std::uint64_t received = 0;
    double worstGap = 0.0, leastLag = 1e9, longestWait = 0.0;
    auto lastArrival = continuing;
    for (auto now = continuing; now - continuing < std::chrono::seconds(continuity); now = Clock::now()) {
        pollfd ready{steady->stdoutFd(), POLLIN, 0};
        if (::poll(&ready, 1, 10) <= 0) continue;
        const ssize_t got = ::read(steady->stdoutFd(), chunk.data(), chunk.size() * sizeof(float));
        if (got <= 0) break;
        received += static_cast<std::uint64_t>(got) / sizeof(float);
        const auto arrived = Clock::now();
        // The longest stretch without any output: the steps it comes in (the graph's cycles).
        longestWait = std::max(longestWait, std::chrono::duration<double>(arrived - lastArrival).count());
        lastArrival = arrived;
        // How far the output is behind the wall clock, against the least it has been: a stretch
        // without output shows as its length, however the output catches up afterwards, and audio
        // lost on the way (a cycle the graph skipped) stays in it from then on.
        const double lag = std::chrono::duration<double>(arrived - continuing).count() - static_cast<double>(received) / OUTPUT_RATE;
        leastLag = std::min(leastLag, lag);
        worstGap = std::max(worstGap, lag - leastLag);
    }
    const double continuedSeconds = std::chrono::duration<double>(Clock::now() - continuing).count();
    continuityOver = true;
    switcher.join();
    if (playersFailed) status = 1;
    steady->signal(SIGTERM);
    steady->wait();
    recorder->signal(SIGTERM);
    recorder->wait();
    const double pace = static_cast<double>(received) / OUTPUT_RATE / continuedSeconds;
    std::printf("| output seconds per wall second (%d s, a microphone recorded, a player on 2 s of every 5) | %.4f | |\n",
                continuity, pace);
    std::printf("| worst gap in the output (ms; its lag behind the wall clock, worst against least) | %.1f | |\n", 1000.0 * worstGap);
    std::printf("| longest wait between two outputs (ms) | %.1f | |\n", 1000.0 * longestWait);
    figures["continuity_pace"] = pace;
    figures["continuity_worst_gap_ms"] = 1000.0 * worstGap;
    figures["continuity_longest_wait_ms"] = 1000.0 * longestWait;

    // Aliasing: a tone above what the output can carry must leave nothing behind.
    Player tone(ALIASING_TONE_HZ);
    std::optional<ChildProcess> listening = tone.start() ? ChildProcess::start(options({helper, std::string(CAPTURE_COMMAND), ""}), error) : std::nullopt;
    if (listening) {
        while (std::optional<std::string> line = listening->readErrLine(std::chrono::seconds(10))) {
            if (*line == "started\n") break;
        }
        readSamples(*listening, static_cast<std::size_t>(OUTPUT_RATE / 2));  // the links settle
        const std::vector<float> heard = readSamples(*listening, static_cast<std::size_t>(2 * OUTPUT_RATE));
        double energy = 0.0;
        for (const float sample : heard) energy += static_cast<double>(sample) * sample;
        const double alias = decibelsBelowTone(toneAmplitude(heard, ALIAS_HZ));
        const double everything = decibelsBelowTone(std::sqrt(2.0 * energy / static_cast<double>(std::max<std::size_t>(heard.size(), 1))));
        std::printf("| a %.0f Hz tone at %.0f dBFS: its alias at %.0f Hz (dB against the tone) | %.1f | |\n", ALIASING_TONE_HZ,
                    20.0 * std::log10(TONE_AMPLITUDE), ALIAS_HZ, alias);
        std::printf("| the same: everything the capture gave (dB against the tone) | %.1f | |\n", everything);
        figures["alias_db"] = alias;
        if (heard.size() < static_cast<std::size_t>(2 * OUTPUT_RATE)) status = 1;
        listening->signal(SIGTERM);
        listening->wait();
        tone.stop();
    } else {
        std::fprintf(stderr, "zentavo-bench-pipewire: the tone or its capture did not start %s\n", error.c_str());
        status = 1;
    }

    figures["nodes"] = nodes;
    figures["latency_median_ms"] = percentile(latencies, 0.5);
    figures["reference_cpu_percent"] = median(recorderCosts, &Cost::cpuPercent);
    figures["capture_cpu_percent"] = median(captureCosts, &Cost::cpuPercent);
    figures["capture_peak_mib"] = static_cast<double>(peak) / 1024.0;
    if (!summary.empty()) {
        std::ofstream out(summary);
        for (const auto& [name, value] : figures) out << name << "=" << value << "\n";
    }

    script("stop");
    std::filesystem::remove_all(folder);
    return status;
}
