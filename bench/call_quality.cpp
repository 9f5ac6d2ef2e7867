// The echo canceller through what a call goes through: clocks that drift apart, an hour in a
// reverberant room with turns and interruptions, devices moved mid-call, the far end falling
// silent and resuming, echo that arrives within its own far-end frame, a loudspeaker driven into
// clipping, other voices in the room. Each helper profile beside speexdsp with its residual echo
// suppression on (noise let through) and with its echo canceller alone, on the same audio.
// Prints Markdown: the headline table, the figures of every scene, the long scenes minute by
// minute, and the CPU each canceller took.
//
//   zentavo-bench-calls --far-talker FAR.wav --near-talker NEAR.wav [--variants N] [--quick]
//                       [--scenes TEXT] [--cancellers LIST] [--summary FILE]
// --quick shortens the long scenes (drift 2 min, the call 10 min) for trying a tuning; --scenes
// keeps the scenes whose name holds TEXT (or one of its '|'-separated parts); --cancellers keeps some of default, duplex, speex-res,
// speex-ec (comma-separated).

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "EchoCancellers.h"
#include "EchoMetrics.h"
#include "ImageSourceRoom.h"
#include "SpeechScenes.h"
#include "ToolCommandLine.h"

namespace {

using namespace zentavo;
using bench::SpeechSceneOptions;

constexpr double SETTLE_SECONDS = 2.0;
// headlineName spells this out as 10 dB and RECONVERGED_DB as 20 dB, so a change to either must be
// made in its text too.
constexpr double CONVERGED_DB = 10.0;
constexpr double RECONVERGED_DB = 20.0;
constexpr double SPEEX_TAIL_MARGIN_MS = 20.0;
constexpr std::size_t MAX_LAG_SAMPLES = 480;  // 30 ms
// USAGE quotes this default and the limit below as plain text, so they have to change together.
constexpr int DEFAULT_VARIANTS = 4;
constexpr int MAX_VARIANTS = 20;
constexpr double MINUTE = 60.0;

// What a scene's line in the headline table shows.
enum class Headline { EchoReduction, LowestEchoReduction, LevelChange, Convergence, Reconvergence };

// What to synthesise, together with how main reports it: which figures reach the headline table,
// whether a reconvergence time is taken, and whether the scene is split into minutes.
struct CallScene {
    SpeechSceneOptions options;
    std::vector<Headline> headlines;
    double eventSeconds = 0.0;  // reconvergence is timed from here (0: none)
    bool longScene = false;     // one variant, figures minute by minute
};

bench::ShoeboxRoom office() { return {}; }

// The microphone is 0.6, 0.3 and 0.1 m from the loudspeaker along the three axes, about 0.68 m in
// all.
bench::ShoeboxRoom livingRoom() {
    bench::ShoeboxRoom room;
    room.size = {6.0, 5.0, 2.8};
    room.absorption = 0.2;
    room.loudspeaker = {2.0, 2.0, 1.0};
    room.microphone = {2.6, 2.3, 1.1};
    return room;
}

// RT60 0.50 s by Sabine's formula.
bench::ShoeboxRoom reverberantLivingRoom() {
    // The volume is 6 x 5 x 2.8 = 84 and the surface 121.6, so 0.161 x 84 / (121.6 x 0.222) gives
    // 0.50 s; the plain living room's 0.2 would give 0.56 s.
    bench::ShoeboxRoom room = livingRoom();
    room.absorption = 0.222;
    return room;
}

// Scenes are run and printed in the order they are added here. `quick` changes only the length of
// the drift scenes and of the call, and since those names state their minutes, their summary keys
// change with it.
std::vector<CallScene> callScenes(bool quick) {
    std::vector<CallScene> all;
    // `adjust` runs after the common fields are filled in, so it may override them, and before the
    // scene is moved into the list.
    const auto add = [&](const std::string& name, bench::ShoeboxRoom room, double seconds, double delayMs,
                         std::vector<Headline> headlines, const std::function<void(CallScene&)>& adjust = {}) {
        CallScene scene;
        scene.options.name = name;
        scene.options.room = room;
        scene.options.seconds = seconds;
        scene.options.delayMs = delayMs;
        scene.headlines = std::move(headlines);
        if (adjust) adjust(scene);
        all.push_back(std::move(scene));
    };
    using enum Headline;
    add("far end alone, office, 60 ms", office(), 60, 60, {EchoReduction, Convergence});
    add("far end alone, living room, 60 ms", livingRoom(), 60, 60, {EchoReduction, Convergence});
    add("far end alone, office, 150 ms", office(), 60, 150, {EchoReduction, Convergence});
    add("far end alone, living room, 300 ms", livingRoom(), 60, 300, {EchoReduction, Convergence});
    add("double talk, office, 60 ms", office(), 60, 60, {LevelChange, EchoReduction},
        [](CallScene& s) { s.options.nearTalk = {{10, 16}, {30, 36}, {50, 56}}; });
    add("double talk, loud echo (+6 dB)", office(), 60, 60, {LevelChange, EchoReduction}, [](CallScene& s) {
        s.options.echoLevelDb = 6.0;
        s.options.nearTalk = {{10, 16}, {30, 36}, {50, 56}};
    });
    add("echo path change at 30 s (devices moved, 60 -> 80 ms)", office(), 60, 60, {Reconvergence, EchoReduction},
        [](CallScene& s) {
            s.options.delayChangeAtSeconds = 30.0;
            s.options.delayAfterChangeMs = 80.0;
            s.options.movedAtChange = true;
            // This repeats delayChangeAtSeconds: that one shapes the audio, this one only tells
            // main where to start timing, so the two must stay equal.
            s.eventSeconds = 30.0;
        });
    add("far end silent 20-40 s (near end talks 24-34 s), then resuming", office(), 60, 60,
        {Reconvergence, EchoReduction}, [](CallScene& s) {
            s.options.farSilent = {{20, 40}};
            s.options.nearTalk = {{24, 34}};
            // Timing starts when the far end resumes at 40 s, not when it falls silent at 20 s,
            // because without a far end there is no echo whose reduction could be measured.
            s.eventSeconds = 40.0;
        });
    // The name gives the whole echo path, so names saying 1 to 4 ms get a device delay of 0 to 3
    // ms.
    for (int ms = 1; ms <= 4; ++ms) {
        // The microphone 34 cm from the loudspeaker: the sound takes 1 ms, the devices the rest.
        add("echo " + std::to_string(ms) + " ms after its far-end frame", office(), 30, ms - 1.0,
            {LowestEchoReduction, Convergence}, [](CallScene& s) {
                s.options.room.microphone = {1.34, 1.5, 1.2};
                s.options.positionJitterMetres = 0.01;
            });
    }
    add("loudspeaker driven 10 dB into clipping", office(), 30, 60, {EchoReduction},
        [](CallScene& s) { s.options.loudspeakerDriveDb = 10.0; });
    add("babble at -45 dBFS, double talk", office(), 60, 60, {EchoReduction, LevelChange}, [](CallScene& s) {
        s.options.babbleLevelDbfs = -45.0;
        s.options.nearTalk = {{20, 26}, {40, 46}};
    });
    const double driftSeconds = quick ? 2 * MINUTE : 6 * MINUTE;
    for (const double ppm : {20.0, -20.0, 50.0, -50.0, 100.0, -100.0}) {
        char name[96];
        // The forced sign tells the fast and slow clocks apart in the summary as well, where keyOf
        // turns it into plus20 or minus20.
        std::snprintf(name, sizeof name, "microphone clock %+.0f ppm, %.0f min", ppm, driftSeconds / MINUTE);
        // The references to ppm and driftSeconds hold because `add` calls the function before it
        // returns and does not keep it.
        add(name, office(), driftSeconds, 60, {EchoReduction, LevelChange}, [&](CallScene& s) {
            s.options.clockOffsetPpm = ppm;
            // One five-second turn a minute, at 45 s, 105 s and so on: two in a 2-minute run (the
            // next would end at 170 s) and six in a 6-minute one, the last ending at 350 s.
            for (double at = 45.0; at + 5.0 < driftSeconds; at += MINUTE) s.options.nearTalk.push_back({at, at + 5.0});
            s.longScene = true;
        });
    }
    const double callSeconds = quick ? 10 * MINUTE : 60 * MINUTE;
    char name[128];
    // The reverberation time in the name is computed from the room, so changing the room's size or
    // absorption can also change the scene's summary key.
    std::snprintf(name, sizeof name, "%.0f-minute call, reverberant living room (RT60 %.2f s), turns and interruptions",
                  callSeconds / MINUTE, bench::sabineRt60Seconds(reverberantLivingRoom()));
    add(name, reverberantLivingRoom(), callSeconds, 60, {EchoReduction, LevelChange}, [](CallScene& s) {
        bench::drawCallTurns(s.options, 1);
        s.options.noiseLevelDbfs = -65.0;
        s.longScene = true;
    });
    return all;
}

// One canceller, ready to run on a scene. The functions capture their settings by value, so a
// Contender may outlive the CallScene it was built from and be kept with the results.
struct Contender {
    std::string key;    // for --cancellers and the summary
    std::string label;  // for the tables
    std::function<bench::CancellerRun(const tools::EchoScene&)> run;
};

// Built anew for each scene because the speexdsp tail depends on the scene's delays, drift and
// room. The keys and their order are the same for every scene, which the tables in main rely on
// when they index cancellers by column.
std::vector<Contender> contenders(const CallScene& scene) {
    const SpeechSceneOptions& o = scene.options;
    // A tail that holds the longest delay, the delay the drift adds over the scene, and the whole
    // reverberation.
    const double driftMs = std::abs(o.clockOffsetPpm) * 1e-6 * o.seconds * 1000.0;
    // At 100 ppm over 6 minutes the drift adds 1e-4 x 360 x 1000 = 36 ms. Its sign is dropped, so
    // a slow and a fast clock get the same tail.
    const double tailMs = bench::longestDelayMs(o) + driftMs + 1000.0 * bench::sabineRt60Seconds(o.room) + SPEEX_TAIL_MARGIN_MS;
    aec::FilterTuning duplex;
    duplex.profile = aec::FilterProfile::Duplex;
    return {
        {"default", "ZentavoAecHelper, default", [](const tools::EchoScene& a) { return bench::runInProcess(a); }},
        {"duplex", "ZentavoAecHelper, duplex", [duplex](const tools::EchoScene& a) { return bench::runInProcess(a, duplex); }},
        {"speex-res", "speexdsp + residual echo suppression",
         [tailMs](const tools::EchoScene& a) { return bench::runSpeex(a, {tailMs, bench::SpeexPostFilter::ResidualEcho}); }},
        {"speex-ec", "speexdsp echo canceller alone",
         [tailMs](const tools::EchoScene& a) { return bench::runSpeex(a, {tailMs, bench::SpeexPostFilter::None}); }},
    };
}

// One canceller's results on one scene. Echo reduction and convergence gain an entry per variant,
// the level change and talk delay only where the scene has double talk, and reconvergence only
// where it has an event; the CPU and audio times are sums over the variants.
struct Figures {
    std::vector<double> echoReduction, levelChange;
    // An empty entry means the threshold was not reached, which timeSpread reports as "never".
    std::vector<std::optional<double>> convergence, reconvergence;
    double cpuSeconds = 0.0, audioSeconds = 0.0;
    std::vector<double> talkDelayMs;  // how far the near end's talk trails in the output
    // A minute with nothing to measure still gets an empty entry, so index m is minute m + 1 for
    // every canceller.
    std::vector<std::optional<double>> erleByMinute, levelByMinute;  // long scenes
};

// Works on its own copy, so the caller's order is kept. An even count averages the middle two: 1,
// 2, 4 and 8 give 3. Infinite values are allowed, and the result is infinite as soon as a middle
// one is.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    // Callers that must not print "nan" test for an empty list first, as spread and the summary
    // do.
    if (n == 0) return NAN;
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

// The pattern has to take exactly one double, and a text longer than 63 characters is cut.
std::string format(const char* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

// The values 18.2, 20 and 23.1 give "20.0 (18.2 to 23.1)"; a single value stands without brackets,
// as its range would say nothing.
std::string spread(const std::vector<double>& values) {
    if (values.empty()) return "-";
    if (values.size() == 1) return format("%.1f", values.front());
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    return format("%.1f", median(values)) + " (" + format("%.1f", *low) + " to " + format("%.1f", *high) + ")";
}

std::string timeSpread(const std::vector<std::optional<double>>& values) {
    if (values.empty()) return "-";
    std::vector<double> sortable;
    std::size_t never = 0;
    for (const auto& v : values) {
        // A variant that never got there counts as infinitely slow, so it raises the median
        // instead of dropping out. With 1.2, 1.5, 1.9 and one never, the text is "1.70 (1 of 4
        // never)"; with two of four never, a middle value is infinite and the median itself reads
        // "never".
        sortable.push_back(v.value_or(INFINITY));
        never += v ? 0 : 1;
    }
    const double m = median(sortable);
    const auto [low, high] = std::minmax_element(sortable.begin(), sortable.end());
    std::string text = std::isfinite(m) ? format("%.2f", m) : std::string("never");
    if (values.size() > 1) {
        // The range appears only when every variant got there, since its upper end would otherwise
        // be infinite.
        text += never > 0 ? " (" + std::to_string(never) + " of " + std::to_string(values.size()) + " never)"
                          : " (" + format("%.2f", *low) + " to " + format("%.2f", *high) + ")";
    }
    return text;
}

std::string headline(Headline kind, const Figures& f) {
    switch (kind) {
    case Headline::EchoReduction: return spread(f.echoReduction) + " dB";
    case Headline::LowestEchoReduction:
        // The + binds tighter than the conditional, so without figures this is a bare dash, with
        // no "lowest" after it.
        return f.echoReduction.empty() ? "-" : format("%.1f dB", *std::min_element(f.echoReduction.begin(), f.echoReduction.end())) + " lowest";
    case Headline::LevelChange: return spread(f.levelChange) + " dB";
    case Headline::Convergence: return timeSpread(f.convergence) + " s";
    case Headline::Reconvergence: return timeSpread(f.reconvergence) + " s";
    }
    return "-";
}

const char* headlineName(Headline kind) {
    switch (kind) {
    case Headline::EchoReduction: return "echo reduction, far end alone";
    case Headline::LowestEchoReduction: return "echo reduction, far end alone, lowest variant";
    case Headline::LevelChange: return "near-end talker's level change, double talk";
    case Headline::Convergence: return "to 10 dB from the start";
    case Headline::Reconvergence: return "to 20 dB again after the event";
    }
    return "";
}

// Counts the calling thread alone, so both readings around a canceller must be taken on the thread
// that runs it. Work handed to another thread would not be included.
double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// A talker's recording, or the end of the program with why it cannot be read.
std::vector<float> talkerOrExit(const std::string& path) {
    std::string error;
    std::vector<float> talker = bench::loadTalker(path, error);
    // An empty recording is the sign of failure, so a file that yields no samples ends the program
    // too.
    if (talker.empty()) {
        std::fprintf(stderr, "zentavo-bench-calls: %s: %s\n", path.c_str(), error.c_str());
        std::exit(1);
    }
    return talker;
}

constexpr char USAGE[] =
    "usage: zentavo-bench-calls --far-talker FAR.wav --near-talker NEAR.wav [--variants N] [--quick]\n"
    "                           [--scenes TEXT] [--cancellers LIST] [--summary FILE]\n"
    "  The echo canceller's profiles and speexdsp through the situations of a call, as Markdown.\n"
    "  N variants of each short scene (default 4, at most 20); --quick shortens the long scenes;\n"
    "  --scenes keeps the scenes whose name holds TEXT; --cancellers keeps some of default, duplex,\n"
    "  speex-res, speex-ec; FILE receives the headline figures as NAME=VALUE lines.\n";

struct Arguments {
    std::string farTalker, nearTalker, summary, sceneFilter;
    std::vector<std::string> cancellers;
    int variants = DEFAULT_VARIANTS;
    bool quick = false;
};

// Gives nothing on any mistake, which main answers with the usage text and status 2. When an
// option is repeated the last value wins, except that --cancellers adds to the keys already
// collected.
std::optional<Arguments> parse(int argc, char** argv) {
    Arguments parsed;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--quick") {
            parsed.quick = true;
            continue;
        }
        // Every option other than --quick takes a value, so one at the end of the line is refused
        // before its name is even looked at.
        if (i + 1 >= argc) return std::nullopt;
        const std::string value = argv[++i];
        if (option == "--far-talker") parsed.farTalker = value;
        else if (option == "--near-talker") parsed.nearTalker = value;
        else if (option == "--summary") parsed.summary = value;
        else if (option == "--scenes") parsed.sceneFilter = value;
        else if (option == "--cancellers") {
            std::stringstream list(value);
            for (std::string key; std::getline(list, key, ',');) parsed.cancellers.push_back(key);
        } else if (option == "--variants") {
            char* end = nullptr;
            const long number = std::strtol(value.c_str(), &end, 10);
            // `end` must have reached the end of the text, so "4x" is refused. A number too large
            // for a long comes back as LONG_MAX and fails the upper limit.
            if (value.empty() || *end != '\0' || number < 1 || number > MAX_VARIANTS) return std::nullopt;
            parsed.variants = static_cast<int>(number);
        } else {
            return std::nullopt;
        }
    }
    if (parsed.farTalker.empty() || parsed.nearTalker.empty()) return std::nullopt;
    return parsed;
}

// The summary's name for a scene: its words joined by underscores, letters and digits only.
std::string keyOf(const std::string& name) {
    // For example, "double talk, loud echo (+6 dB)" becomes double_talk_loud_echo_plus6_db: a run
    // of spaces and punctuation makes a single underscore, and one left at the end is removed.
    std::string key;
    for (const char c : name) {
        if (std::isalnum(static_cast<unsigned char>(c))) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        else if (c == '+' ) key += "plus";
        else if (c == '-' && (key.empty() || key.back() == '_')) key += "minus";
        else if (!key.empty() && key.back() != '_') key += '_';
    }
    while (!key.empty() && key.back() == '_') key.pop_back();
    return key;
}

// True when `filter` is empty or one of its '|'-separated parts is in `name`.
bool matches(const std::string& filter, const std::string& name) {
    if (filter.empty()) return true;
    std::stringstream parts(filter);
    for (std::string part; std::getline(parts, part, '|');) {
        // Empty parts are skipped because an empty text is found in every name: a stray '|' at the
        // end of the filter would otherwise select all scenes. The comparison heeds case.
        if (!part.empty() && name.find(part) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

// Works in two phases: every selected scene is run and measured first, with progress on standard
// error, and only then are the tables printed and the summary written. A canceller that fails
// therefore ends the program before any table has reached standard output.
int main(int argc, char** argv) {
    // Comes before parse, which would refuse a command line that lacks the two recordings.
    if (const auto answered = tools::answerHelpOrVersion(argc, argv, "zentavo-bench-calls", USAGE)) return *answered;
    const std::optional<Arguments> args = parse(argc, argv);
    if (!args) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    const std::vector<float> farTalker = talkerOrExit(args->farTalker);
    const std::vector<float> nearTalker = talkerOrExit(args->nearTalker);

    // `contenders` and `figures` run in parallel: index c is the same canceller in both. The audio
    // is not kept, only what was measured on it.
    struct Result {
        CallScene scene;
        std::vector<Contender> contenders;
        std::vector<Figures> figures;
    };
    std::vector<Result> results;
    for (const CallScene& scene : callScenes(args->quick)) {
        if (!matches(args->sceneFilter, scene.options.name)) continue;
        std::vector<Contender> chosen;
        // The vector is a temporary that the loop keeps alive, and nothing reads it afterwards, so
        // the chosen entries can be moved out.
        for (Contender& c : contenders(scene)) {
            if (args->cancellers.empty() || std::find(args->cancellers.begin(), args->cancellers.end(), c.key) != args->cancellers.end()) {
                chosen.push_back(std::move(c));
            }
        }
        std::fprintf(stderr, "calls: %s\n", scene.options.name.c_str());
        const SpeechSceneOptions& o = scene.options;
        // The echo reduction figures use ranges made with the settling time, while convergence
        // uses ranges made with none, since the time it looks for may lie within those first
        // seconds.
        const auto farAlone = bench::farEndAloneRanges(o, SETTLE_SECONDS);
        const auto farAloneAll = bench::farEndAloneRanges(o, 0.0);
        const auto doubleTalk = bench::doubleTalkRanges(o);
        std::vector<Figures> figures(chosen.size());
        const int variants = scene.longScene ? 1 : args->variants;
        for (int variant = 1; variant <= variants; ++variant) {
            const tools::EchoScene audio = bench::makeSpeechScene(o, farTalker, nearTalker, static_cast<std::uint32_t>(variant));
            // Sized before the threads start, so that each writes only its own element: no lock is
            // needed and nothing is reallocated while they run.
            std::vector<bench::CancellerRun> runs(chosen.size());
            std::vector<double> cpu(chosen.size());
            {
                // Each canceller on its own thread: they share nothing but the scene.
                std::vector<std::thread> threads;
                for (std::size_t c = 0; c < chosen.size(); ++c) {
                    // `c` is captured by value because the loop goes on changing it while the
                    // thread runs; the rest is by reference and outlives the join below.
                    threads.emplace_back([&, c] {
                        const double start = threadCpuSeconds();
                        runs[c] = chosen[c].run(audio);
                        cpu[c] = threadCpuSeconds() - start;
                    });
                }
                // Joining is required before the block ends: destroying a thread that is still
                // joinable terminates the program, and `runs` and `cpu` are read right afterwards.
                for (std::thread& t : threads) t.join();
            }
            // The lag at which the near end's talk is compared: from the longest double-talk stretch.
            std::optional<tools::SampleRange> lagRange;
            for (const tools::SampleRange& r : doubleTalk) {
                // The earlier of two equally long stretches stays. Without double talk the range
                // remains empty, and the level and delay figures below are left out.
                if (!lagRange || r.end - r.begin > lagRange->end - lagRange->begin) lagRange = r;
            }
            for (std::size_t c = 0; c < chosen.size(); ++c) {
                const bench::CancellerRun& run = runs[c];
                if (!run.error.empty()) {
                    std::fprintf(stderr, "%s on \"%s\": %s\n", chosen[c].label.c_str(), o.name.c_str(), run.error.c_str());
                    return 1;
                }
                Figures& f = figures[c];
                f.cpuSeconds += cpu[c];
                f.audioSeconds += static_cast<double>(run.cleaned.size()) / client::SAMPLE_RATE_HZ;
                f.echoReduction.push_back(bench::echoReturnLossEnhancement(audio.microphone, run.cleaned, farAlone));
                f.convergence.push_back(bench::convergenceSeconds(audio.farEnd, audio.microphone, run.cleaned, farAloneAll, 0.0, CONVERGED_DB));
                if (scene.eventSeconds > 0.0) {
                    f.reconvergence.push_back(bench::convergenceSeconds(audio.farEnd, audio.microphone, run.cleaned, farAloneAll,
                                                                        scene.eventSeconds, RECONVERGED_DB));
                }
                std::size_t lag = 0;
                if (lagRange) {
                    // The lag is found once per canceller and variant and then used for the whole
                    // scene and for its minutes, so the levels compare the talk with itself and
                    // not with a shifted copy. At 16 kHz, 160 samples make a delay of 10 ms.
                    lag = bench::bestLag(audio.nearEnd, run.cleaned, *lagRange, MAX_LAG_SAMPLES);
                    f.talkDelayMs.push_back(1000.0 * static_cast<double>(lag) / client::SAMPLE_RATE_HZ);
                    f.levelChange.push_back(bench::nearEndLevelChangeDb(audio.nearEnd, run.cleaned, doubleTalk, lag));
                }
                if (scene.longScene) {
                    // The added second drops a remainder of a second or less: 120 s gives two
                    // minutes, and 120.5 s would still give two.
                    for (double from = 0.0; from + 1.0 < o.seconds; from += MINUTE) {
                        const auto alone = bench::rangesWithin(farAlone, from, from + MINUTE);
                        f.erleByMinute.push_back(alone.empty() ? std::nullopt
                                                               : std::optional(bench::echoReturnLossEnhancement(audio.microphone, run.cleaned, alone)));
                        const auto both = bench::rangesWithin(doubleTalk, from, from + MINUTE);
                        f.levelByMinute.push_back(both.empty() || !lagRange
                                                      ? std::nullopt
                                                      : std::optional(bench::nearEndLevelChangeDb(audio.nearEnd, run.cleaned, both, lag)));
                    }
                }
            }
        }
        results.push_back({scene, std::move(chosen), std::move(figures)});
    }
    if (results.empty()) {
        std::fputs("zentavo-bench-calls: no scene matches\n", stderr);
        return 2;
    }

    // The headline table: one line a scene and figure, one column a canceller.
    const std::vector<Contender>& columns = results.front().contenders;
    std::printf("| Situation | length | figure |");
    for (const Contender& c : columns) std::printf(" %s |", c.label.c_str());
    std::printf("\n|---|---:|---|");
    for (std::size_t c = 0; c < columns.size(); ++c) std::printf("---:|");
    std::printf("\n");
    const auto length = [](const CallScene& s) {
        return s.options.seconds >= MINUTE ? format("%.0f min", s.options.seconds / MINUTE) : format("%.0f s", s.options.seconds);
    };
    for (const Result& r : results) {
        for (const Headline h : r.scene.headlines) {
            std::printf("| %s | %s | %s |", r.scene.options.name.c_str(), length(r.scene).c_str(), headlineName(h));
            for (const Figures& f : r.figures) std::printf(" %s |", headline(h, f).c_str());
            std::printf("\n");
        }
    }
    const int shortVariants = args->variants;
    std::printf("\nShort scenes: median over %d variants (lowest to highest in brackets); long scenes: one variant.\n",
                shortVariants);

    // CPU: each canceller's thread time over the audio it cleaned, all scenes together; and how
    // far the near end's talk trails in its output (the lag at which it fits best).
    std::printf("\n| Canceller | CPU, %% of one core (all scenes) | near-end talk delayed in the output (ms, median) |\n"
                "|---|---:|---:|\n");
    // Ordered by key, so the summary lists the cancellers alphabetically (speex-ec before
    // speex-res), unlike the tables.
    std::map<std::string, double> cpuShare, talkDelay;
    for (std::size_t c = 0; c < columns.size(); ++c) {
        double cpu = 0.0, audio = 0.0;
        std::vector<double> delays;
        for (const Result& r : results) {
            cpu += r.figures[c].cpuSeconds;
            audio += r.figures[c].audioSeconds;
            delays.insert(delays.end(), r.figures[c].talkDelayMs.begin(), r.figures[c].talkDelayMs.end());
        }
        // Total CPU time over total audio, so long scenes weigh more than short ones: 3.6 s spent
        // on 360 s of audio is 1 percent. The lower bound keeps the division defined when there is
        // no audio.
        cpuShare[columns[c].key] = 100.0 * cpu / std::max(audio, 1e-9);
        talkDelay[columns[c].key] = median(delays);
        std::printf("| %s | %.2f | %.1f |\n", columns[c].label.c_str(), cpuShare[columns[c].key], talkDelay[columns[c].key]);
    }

    // Minute by minute for the long scenes.
    for (const Result& r : results) {
        if (!r.scene.longScene) continue;
        std::printf("\n%s, minute by minute: echo reduction where the far end talks alone (dB), and the near-end "
                    "talker's level change where both talk (dB)\n\n| minute |",
                    r.scene.options.name.c_str());
        for (const Contender& c : r.contenders) std::printf(" %s, echo |", c.label.c_str());
        for (const Contender& c : r.contenders) std::printf(" %s, talker |", c.label.c_str());
        std::printf("\n|---:|");
        // Each canceller has two columns, echo and talker, after the minute.
        for (std::size_t c = 0; c < 2 * r.contenders.size(); ++c) std::printf("---:|");
        std::printf("\n");
        // One canceller's count serves for all, since the number of minutes follows from the
        // scene's length alone.
        const std::size_t minutes = r.figures.front().erleByMinute.size();
        for (std::size_t m = 0; m < minutes; ++m) {
            std::printf("| %zu |", m + 1);
            // The formatted string is a temporary that lives until the whole printf call is done,
            // so its c_str() remains valid for it.
            for (const Figures& f : r.figures) std::printf(" %s |", f.erleByMinute[m] ? format("%.1f", *f.erleByMinute[m]).c_str() : "-");
            for (const Figures& f : r.figures) std::printf(" %s |", f.levelByMinute[m] ? format("%.1f", *f.levelByMinute[m]).c_str() : "-");
            std::printf("\n");
        }
    }

    if (!args->summary.empty()) {
        std::ofstream summary(args->summary);
        for (const auto& [key, share] : cpuShare) summary << "cpu_" << keyOf(key) << "=" << share << "\n";
        for (const auto& [key, ms] : talkDelay) summary << "talk_delay_ms_" << keyOf(key) << "=" << ms << "\n";
        for (const Result& r : results) {
            for (std::size_t c = 0; c < r.contenders.size(); ++c) {
                const Figures& f = r.figures[c];
                // The default profile on "double talk, office, 60 ms" gives
                // default_double_talk_office_60_ms, followed by _erle or _level.
                const std::string prefix = keyOf(r.contenders[c].key) + "_" + keyOf(r.scene.options.name);
                // The summary takes the median over the variants even where the headline table
                // shows the lowest, and a figure that was not measured gets no line at all.
                if (!f.echoReduction.empty()) summary << prefix << "_erle=" << median(f.echoReduction) << "\n";
                if (!f.levelChange.empty()) summary << prefix << "_level=" << median(f.levelChange) << "\n";
            }
        }
    }
    return 0;
}
