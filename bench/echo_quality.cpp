// Echo removal and near-end preservation of ZentavoAecHelper against speexdsp's echo canceller,
// on scenes made from two recorded talkers in image-source rooms, over several variants of each
// scene. Prints Markdown: a table of medians and spreads, then where the peer comes out ahead.
//
//   zentavo-bench-echo-quality --far-talker FAR.wav --near-talker NEAR.wav [--variants N]
//                              [--plot-dir DIR] [--summary FILE]
// DIR receives the data of the plots (gnuplot), FILE the headline figures as NAME=VALUE lines.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "EchoCancellers.h"
#include "EchoMetrics.h"
#include "ImageSourceRoom.h"
#include "Spectrogram.h"
#include "SpeechScenes.h"
#include "ToolCommandLine.h"
#include "zentavo/protocol/FilterCommandLine.h"

namespace {

using namespace zentavo;
using bench::SpeechSceneOptions;

// The start of every scene is skipped only for the echo reduction; the convergence times are
// measured on ranges that begin at 0 s, since the start is exactly what they are about.
constexpr double SETTLE_SECONDS = 2.0;       // left out of the echo reduction
// Used for both convergence columns, so the time after the start and the time after the delay
// change are reached at the same threshold.
constexpr double CONVERGED_DB = 10.0;         // echo reduction that counts as converged
constexpr double SPEEX_TAIL_MARGIN_MS = 20.0; // the sound's own travel and the filter's edges
// The furthest shift tried when a cleaned signal is lined up with the near-end talk; at 16 kHz,
// 320 / 16000 = 0.02 s.
constexpr std::size_t MAX_LAG_SAMPLES = 320;  // 20 ms
constexpr double PLOT_WINDOW_SECONDS = 0.25;
constexpr int DEFAULT_VARIANTS = 5;
constexpr int MAX_VARIANTS = 50;
// Besides being the scene's title in the table, this text is how main recognises the scene to
// plot, so scenes() has to build one with exactly this name.
constexpr char PLOT_SCENE[] = "double talk 8-14 s, near end alone 14-17 s";
constexpr char HELPER[] = "ZentavoAecHelper";
constexpr int BENCH_CAPTURE_DELAY_MS = 5;

// Why a peer can come out ahead, for the sentences below the table.
constexpr char NOISE_COUNTED[] =
    "Its noise suppressor takes the background noise out as well, and this figure cannot tell noise removed from echo "
    "removed; with the suppressor off the helper leads.";
// Chosen for scenes whose delayMs is exactly 0, unless the noise reason applies first.
constexpr char NO_LATENCY[] =
    "Without any latency the echo reaches the microphone a millisecond or two after its far-end frame, within the same "
    "10 ms frame; the helper's canceller expects the far end to lead by more than that and finds the echo path in some "
    "variants only. With 10 ms of latency (the \"office, 10 ms\" scene) it leads again; real devices add tens of milliseconds. "
    "With 5 ms of capture alignment (the rows with it) the helper finds the echo path in every variant.";
// Given for both double-talk figures, segmental SNR and level change, whichever peer is ahead.
constexpr char DOUBLE_TALK[] =
    "While both talk, the helper's echo suppressor lowers the bands in which echo and near-end talk overlap: it gives up "
    "near-end level to leave far less echo (compare the echo reduction in the same rows), where speexdsp keeps the talk "
    "and the echo with it. The duplex profile (its rows) keeps most of the talk.";
constexpr char UNEXPLAINED[] = "We have no explanation yet.";

// The room as ShoeboxRoom's own defaults describe it; a change to those defaults changes every
// office scene.
bench::ShoeboxRoom office() { return {}; }

bench::ShoeboxRoom livingRoom() {
    bench::ShoeboxRoom room;
    room.size = {6.0, 5.0, 2.8};
    room.absorption = 0.2;
    room.loudspeaker = {2.0, 2.0, 1.0};
    room.microphone = {2.6, 2.3, 1.1};
    return room;
}

// The scenes in the order of the table's rows. It builds a new list on each call, and main calls
// it a second time just to count the scenes for the summary.
std::vector<SpeechSceneOptions> scenes() {
    // `adjust` sets what sets the scene apart beyond its room, latency and echo level.
    const auto make = [](const char* name, bench::ShoeboxRoom room, double delayMs, double echoDb,
                         const std::function<void(SpeechSceneOptions&)>& adjust = {}) {
        SpeechSceneOptions o;
        o.name = name;
        o.room = room;
        o.delayMs = delayMs;
        o.echoLevelDb = echoDb;
        // Runs last, so it can override anything set above. The test is needed because most scenes
        // pass no function, and calling an empty std::function throws.
        if (adjust) adjust(o);
        return o;
    };
    return {
        make("office, 60 ms", office(), 60, -6),
        make("office, no added delay", office(), 0, -6),
        make("office, 10 ms", office(), 10, -6),
        make("office, 150 ms", office(), 150, -6),
        make("living room, 60 ms", livingRoom(), 60, -6),
        make("living room, 300 ms", livingRoom(), 300, -6),
        make("living room, no added delay", livingRoom(), 0, -6),
        make("office, loud echo (+6 dB)", office(), 60, 6),
        make("office, quiet echo (-20 dB)", office(), 60, -20),
        make("office, background noise (-45 dBFS)", office(), 60, -6, [](auto& o) { o.noiseLevelDbfs = -45.0; }),
        make(PLOT_SCENE, office(), 60, -6,
             [](auto& o) {
                 // The near end talks from 8 to 17 s and the far end stops from 14 to 17 s, so
                 // both talk during 8-14 s and the near end is alone during 14-17 s.
                 // writeStretches reads the first entry of each list and relies on this overlap.
                 o.nearTalk = {{8.0, 17.0}};
                 o.farSilent = {{14.0, 17.0}};
             }),
        make("double talk 8-14 s, loud echo (+6 dB)", office(), 60, 6, [](auto& o) { o.nearTalk = {{8.0, 14.0}}; }),
        make("double talk 8-14 s, living room", livingRoom(), 60, -6, [](auto& o) { o.nearTalk = {{8.0, 14.0}}; }),
        make("delay change 60 -> 200 ms at 10 s", office(), 60, -6,
             [](auto& o) {
                 // Any value above 0 turns on the second convergence column. Here the scene lasts
                 // 20 s, which leaves 10 s in which to converge again.
                 o.delayChangeAtSeconds = 10.0;
                 o.delayAfterChangeMs = 200.0;
             }),
    };
}

// One row of the table per scene: a label to print, a function that cleans a scene, and the kind
// under which its measurements are pooled for the summary.
struct Canceller {
    std::string label;
    std::function<bench::CancellerRun(const tools::EchoScene&)> run;
    std::string kind;  // the summary's prefix: "helper" (the default), "helper_duplex", ..., "peer", "peer_ec", "peer_ns"
    // Only decides which reason is given when a peer leads in a scene with background noise; it
    // does not configure the run.
    bool noiseSuppression = false;

    // Depends on every peer's kind starting with "peer" and no helper's kind doing so.
    bool isPeer() const { return kind.starts_with("peer"); }
};

// The helper with each tuning: the default first (the one the peers are compared with).
struct HelperTuning {
    const char* label;
    const char* kind;
    std::optional<std::string> profile;
    std::optional<int> captureDelayMs;
};
// The first entry must stay the default tuning: main takes index 0 both as the helper the peers
// are compared with and as the helper in the plots. An absent profile or delay is handed on as
// absent.
const HelperTuning HELPER_TUNINGS[] = {
    {HELPER, "helper", std::nullopt, std::nullopt},
    {"ZentavoAecHelper, duplex", "helper_duplex", std::string(zentavo::protocol::DUPLEX_PROFILE), std::nullopt},
    {"ZentavoAecHelper, 5 ms capture alignment", "helper_aligned", std::nullopt, BENCH_CAPTURE_DELAY_MS},
    {"ZentavoAecHelper, duplex, 5 ms capture alignment", "helper_duplex_aligned", std::string(zentavo::protocol::DUPLEX_PROFILE),
     BENCH_CAPTURE_DELAY_MS},
};

// Builds the contenders for one scene: the helper tunings first, then the peers. It is called per
// scene because the speexdsp tail depends on the scene's latency and room. When the latency
// changes from 60 to 200 ms, the tail is sized for 200 ms, so the filter still covers the echo
// after the change.
std::vector<Canceller> cancellers(const std::string& helperPath, const SpeechSceneOptions& scene) {
    // A tail that holds the longest delay and the whole reverberation.
    const double tailMs = bench::longestDelayMs(scene) + 1000.0 * bench::sabineRt60Seconds(scene.room) + SPEEX_TAIL_MARGIN_MS;
    char tail[32];
    // Only the label is rounded to whole milliseconds; the canceller gets the exact tailMs.
    std::snprintf(tail, sizeof tail, "%.0f ms tail", tailMs);
    std::vector<Canceller> all;
    for (const HelperTuning& tuning : HELPER_TUNINGS) {
        client::FilterOptions options;
        options.helperPath = helperPath;
        options.profile = tuning.profile;
        options.captureDelayMs = tuning.captureDelayMs;
        // The options are captured by value because the function runs after this loop iteration,
        // when the local object is gone.
        all.push_back({tuning.label, [options](const tools::EchoScene& audio) { return bench::runHelper(options, audio); },
                       tuning.kind, false});
    }
    // The residual echo suppressor really on (and noise let through) first: the peer the helper
    // is compared with.
    all.push_back({std::string("speexdsp, ") + tail + ", residual echo suppression (denoiser on, noise floor 0 dB)",
                   [tailMs](const tools::EchoScene& audio) {
                       // The first peer in the list is the one main draws in the plots, so this
                       // entry has to stay ahead of the other two.
                       return bench::runSpeex(audio, {tailMs, bench::SpeexPostFilter::ResidualEcho});
                   },
                   "peer", false});
    all.push_back({std::string("speexdsp, ") + tail + ", echo canceller alone (denoiser off: no residual echo suppression)",
                   [tailMs](const tools::EchoScene& audio) { return bench::runSpeex(audio, {tailMs, bench::SpeexPostFilter::None}); },
                   "peer_ec", false});
    all.push_back({std::string("speexdsp, ") + tail + ", residual echo and noise suppression (-15 dB)",
                   [tailMs](const tools::EchoScene& audio) {
                       return bench::runSpeex(audio, {tailMs, bench::SpeexPostFilter::ResidualEchoAndNoise});
                   },
                   "peer_ns", true});
    return all;
}

// The figures of one canceller over the variants of one scene; absent figures (no convergence)
// are kept as absent.
struct Figures {
    // One entry per variant, in variant order. The two double-talk lists stay empty in scenes
    // where the ends never talk at once, and the table then shows "-".
    std::vector<double> echoReduction, segmentalSnr, levelChange;
    // convergenceAfterChange is filled only for scenes whose latency changes.
    std::vector<std::optional<double>> convergence, convergenceAfterChange;
};

// Takes a copy because it sorts. An even count averages the two middle values: {3, 1, 2, 10} sorts
// to {1, 2, 3, 10} and gives (2 + 3) / 2 = 2.5. An empty list gives NAN, for which every "greater
// than" test is false.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    if (n == 0) return NAN;
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

// "median (lowest to highest)", or "-" when there is nothing.
std::string spread(const std::vector<double>& values) {
    // Must come before minmax_element, whose iterators could not be dereferenced for an empty
    // list.
    if (values.empty()) return "-";
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    char text[64];
    std::snprintf(text, sizeof text, "%.1f (%.1f to %.1f)", median(values), *low, *high);
    return text;
}

// Convergence times: a variant that never converges counts as slower than any that does.
std::optional<double> medianTime(const std::vector<std::optional<double>>& values) {
    std::vector<double> sortable;
    // Infinity sorts after every real time. With five variants of which two never converge, {0.8,
    // 1.1, 1.4, inf, inf} has the median 1.4. With four, {0.8, 1.1, inf, inf} averages 1.1 and
    // infinity, which is infinite, so the result is absent.
    for (const auto& value : values) sortable.push_back(value.value_or(INFINITY));
    const double m = median(sortable);
    return std::isfinite(m) ? std::optional<double>(m) : std::nullopt;
}

// Formats convergence times in one of three ways: no finite median, a median with the number of
// variants that never converged, or a median with its range. `span` is the time that was
// available, in seconds, and appears only in the text.
std::string timeSpread(const std::vector<std::optional<double>>& values, double span) {
    if (values.empty()) return "-";
    const std::size_t never = static_cast<std::size_t>(std::count(values.begin(), values.end(), std::nullopt));
    std::vector<double> reached;
    for (const auto& value : values) {
        if (value) reached.push_back(*value);
    }
    char text[96];
    const std::optional<double> m = medianTime(values);
    if (!m) {
        // Reads, for example, "not within 20 s (3 of 5 never)".
        std::snprintf(text, sizeof text, "not within %.0f s (%zu of %zu never)", span, never, values.size());
    } else if (never > 0) {
        std::snprintf(text, sizeof text, "%.2f (%zu of %zu never)", *m, never, values.size());
    } else {
        // No variant failed to converge here, so `reached` holds every value and is not empty.
        const auto [low, high] = std::minmax_element(reached.begin(), reached.end());
        std::snprintf(text, sizeof text, "%.2f (%.2f to %.2f)", *m, *low, *high);
    }
    return text;
}

// A talker's recording, or the end of the program with why it cannot be read.
std::vector<float> talkerOrExit(const std::string& path) {
    std::string error;
    std::vector<float> talker = bench::loadTalker(path, error);
    // loadTalker reports failure through an empty result, with the reason in `error`. The exit
    // status is 1, while wrong arguments end the program with 2.
    if (talker.empty()) {
        std::fprintf(stderr, "zentavo-bench-echo-quality: %s: %s\n", path.c_str(), error.c_str());
        std::exit(1);
    }
    return talker;
}

// The default and the maximum number of variants are written out in this text, so they have to be
// changed together with DEFAULT_VARIANTS and MAX_VARIANTS.
constexpr char USAGE[] =
    "usage: zentavo-bench-echo-quality --far-talker FAR.wav --near-talker NEAR.wav [--variants N]\n"
    "                                  [--plot-dir DIR] [--summary FILE]\n"
    "  Echo removal and near-end preservation of ZentavoAecHelper and speexdsp on speech scenes (mono\n"
    "  16 kHz talkers), N variants of each (default 5, at most 50), as Markdown. DIR receives the data\n"
    "  of the plots, FILE the headline figures as NAME=VALUE lines.\n";

// An empty plotDir or summary means that output was not asked for; both talkers are required,
// which parse checks.
struct Arguments {
    std::string farTalker, nearTalker, plotDir, summary;
    int variants = DEFAULT_VARIANTS;
};

// Reads the arguments as pairs of option and value, hence the step of two. An option given twice
// keeps its last value. Any unknown option, missing value or bad number gives nullopt, and main
// then prints the usage.
std::optional<Arguments> parse(int argc, char** argv) {
    Arguments parsed;
    for (int i = 1; i < argc; i += 2) {
        if (i + 1 >= argc) return std::nullopt;
        const std::string option = argv[i], value = argv[i + 1];
        if (option == "--far-talker") parsed.farTalker = value;
        else if (option == "--near-talker") parsed.nearTalker = value;
        else if (option == "--plot-dir") parsed.plotDir = value;
        else if (option == "--summary") parsed.summary = value;
        else if (option == "--variants") {
            char* end = nullptr;
            const long number = std::strtol(value.c_str(), &end, 10);
            // strtol stops at the first character that is not part of a number, so "5x" leaves
            // `end` at the "x" and is refused. A number too large for a long comes back as the
            // largest long and fails the upper limit, so the narrowing to int below cannot lose
            // anything.
            if (value.empty() || *end != '\0' || number < 1 || number > MAX_VARIANTS) return std::nullopt;
            parsed.variants = static_cast<int>(number);
        } else {
            return std::nullopt;
        }
    }
    if (parsed.farTalker.empty() || parsed.nearTalker.empty()) return std::nullopt;
    return parsed;
}

// The shaded stretches of the plot scene, as gnuplot objects.
void writeStretches(const std::string& path, const SpeechSceneOptions& scene) {
    std::ofstream out(path);
    const auto shade = [&](double from, double to, const char* colour, const char* label) {
        // In gnuplot "graph 0" and "graph 1" are the bottom and top of the plot area, so the band
        // fills its height whatever the dB range, and "behind" keeps it under the curves. The
        // label is centred: for 8 to 14 s it stands at 11.
        out << "set object rect from " << from << ", graph 0 to " << to << ", graph 1 behind fillcolor rgb '" << colour
            << "' fillstyle solid 0.25 noborder\n"
            << "set label '" << label << "' at " << (from + to) / 2.0 << ", graph 0.96 center\n";
    };
    // front() needs both lists to be non-empty, so this may only be called for a scene with
    // near-end talk and a silent far end.
    const bench::Stretch silent = scene.farSilent.front();
    const bench::Stretch talk = scene.nearTalk.front();
    // The four bands join without gaps: 0-8, 8-14, 14-17 and 17-20 s for the plot scene. That
    // holds because the far end's silence starts during the near end's talk and ends together with
    // it.
    shade(0.0, talk.fromSeconds, "#9ecae1", "far end alone");
    shade(talk.fromSeconds, silent.fromSeconds, "#fdae6b", "double talk");
    shade(silent.fromSeconds, silent.toSeconds, "#a1d99b", "near end alone");
    shade(silent.toSeconds, scene.seconds, "#9ecae1", "far end alone");
}

void writePlotData(const std::string& folder, const SpeechSceneOptions& scene, const tools::EchoScene& audio,
                   const std::vector<float>& helper, const std::vector<float>& speex) {
    // The curves cover the whole scene, unlike the table's echo reduction, which is limited to the
    // far end alone; the shaded bands tell the reader which part is which.
    const std::vector<tools::SampleRange> everywhere = {{0, audio.microphone.size()}};
    const auto helperCurve = bench::erleOverTime(audio.microphone, helper, everywhere, PLOT_WINDOW_SECONDS);
    const auto speexCurve = bench::erleOverTime(audio.microphone, speex, everywhere, PLOT_WINDOW_SECONDS);
    std::ofstream out(folder + "/erle.dat");
    out << "# seconds  helper_db  speexdsp_db\n";
    // The curves are paired by index and share the helper's time column, which works because both
    // use the same microphone signal, range and window. The loop ends with the shorter one.
    for (std::size_t i = 0; i < helperCurve.size() && i < speexCurve.size(); ++i) {
        out << helperCurve[i].seconds << " " << helperCurve[i].value << " " << speexCurve[i].value << "\n";
    }
    writeStretches(folder + "/stretches.gp", scene);
    bench::writeSpectrogram(folder + "/spectrogram-mic.dat", audio.microphone);
    bench::writeSpectrogram(folder + "/spectrogram-cleaned.dat", helper);
}

}  // namespace

int main(int argc, char** argv) {
    // Comes before parse, which would refuse a command line without the two talkers.
    if (const auto answered = tools::answerHelpOrVersion(argc, argv, "zentavo-bench-echo-quality", USAGE)) return *answered;
    const std::optional<Arguments> args = parse(argc, argv);
    if (!args) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    const std::string helperPath = tools::helperProgram("ZentavoAecHelper");
    const std::vector<float> farTalker = talkerOrExit(args->farTalker);
    const std::vector<float> nearTalker = talkerOrExit(args->nearTalker);

    std::printf("| Scene | Canceller | echo reduction, far end alone (dB) | near-end segmental SNR, double talk (dB) | "
                "near-end level change, double talk (dB) | convergence after the start (s) | convergence after the delay change (s) |\n");
    std::printf("|---|---|---:|---:|---:|---:|---:|\n");

    // Every measurement of every scene and variant, by canceller kind, for the summary.
    std::map<std::string, std::vector<double>> overall;
    // Where a peer comes out ahead: the cases under each reason, reasons in order of appearance.
    std::vector<std::pair<std::string, std::vector<std::string>>> peerAhead;
    for (const SpeechSceneOptions& scene : scenes()) {
        const std::vector<Canceller> contenders = cancellers(helperPath, scene);
        // Parallel to `contenders`: figures[c] belongs to contenders[c] throughout the scene.
        std::vector<Figures> figures(contenders.size());
        // The untreated microphone as a baseline; only its two double-talk figures are filled.
        Figures microphone;
        // Two sets of ranges: this one leaves out the settling time and serves the echo reduction,
        // the next one starts at 0 s and serves the convergence times.
        const auto farAlone = bench::farEndAloneRanges(scene, SETTLE_SECONDS);
        const auto farAloneAll = bench::farEndAloneRanges(scene, 0.0);
        const auto doubleTalk = bench::doubleTalkRanges(scene);
        for (int variant = 1; variant <= args->variants; ++variant) {
            // Built once per variant and given to every contender, so within a variant they are
            // all measured on the same audio.
            const tools::EchoScene audio = bench::makeSpeechScene(scene, farTalker, nearTalker, static_cast<std::uint32_t>(variant));
            std::vector<std::vector<float>> cleaned;
            for (std::size_t c = 0; c < contenders.size(); ++c) {
                bench::CancellerRun run = contenders[c].run(audio);
                if (!run.error.empty()) {
                    std::fprintf(stderr, "%s on \"%s\": %s\n", contenders[c].label.c_str(), scene.name.c_str(), run.error.c_str());
                    // One failed run ends the whole benchmark: a median over fewer variants would
                    // not be comparable with the others. The summary file is not written in that
                    // case.
                    return 1;
                }
                Figures& f = figures[c];
                f.echoReduction.push_back(bench::echoReturnLossEnhancement(audio.microphone, run.cleaned, farAlone));
                f.convergence.push_back(bench::convergenceSeconds(audio.farEnd, audio.microphone, run.cleaned, farAloneAll, 0.0, CONVERGED_DB));
                if (scene.delayChangeAtSeconds > 0.0) {
                    // The same measurement as above, but starting at the moment of the change.
                    f.convergenceAfterChange.push_back(bench::convergenceSeconds(audio.farEnd, audio.microphone, run.cleaned, farAloneAll,
                                                                                 scene.delayChangeAtSeconds, CONVERGED_DB));
                }
                // Kept for the double-talk figures and the plots below. The move has to follow the
                // measurements above, which still read run.cleaned.
                cleaned.push_back(std::move(run.cleaned));
            }
            if (!doubleTalk.empty()) {
                // Each canceller delays its output a little: compare at the delay that fits best.
                const auto preserve = [&](const std::vector<float>& signal, Figures& f) {
                    // The lag is searched for each signal separately, on the first double-talk
                    // stretch, and then used for both figures. Without it a canceller's own delay
                    // would count as distortion of the near-end talk.
                    const std::size_t lag = bench::bestLag(audio.nearEnd, signal, doubleTalk.front(), MAX_LAG_SAMPLES);
                    f.segmentalSnr.push_back(bench::segmentalSnr(audio.nearEnd, signal, doubleTalk.front(), lag));
                    f.levelChange.push_back(bench::nearEndLevelChangeDb(audio.nearEnd, signal, doubleTalk, lag));
                };
                preserve(audio.microphone, microphone);
                for (std::size_t c = 0; c < contenders.size(); ++c) preserve(cleaned[c], figures[c]);
            }
            // Only the first variant is plotted; the file names are fixed, so later variants would
            // overwrite it.
            if (variant == 1 && scene.name == PLOT_SCENE && !args->plotDir.empty()) {
                // Finds the first peer; its position is also its index in `cleaned`, as both lists
                // have the same order.
                const auto peer = std::find_if(contenders.begin(), contenders.end(), [](const Canceller& c) { return c.isPeer(); });
                writePlotData(args->plotDir, scene, audio, cleaned[0], cleaned[static_cast<std::size_t>(peer - contenders.begin())]);
            }
        }

        // In scenes without double talk the baseline would have no figure to show, so its row is
        // left out.
        if (!doubleTalk.empty()) {
            std::printf("| %s | microphone, no canceller | - | %s | %s | - | - |\n", scene.name.c_str(),
                        spread(microphone.segmentalSnr).c_str(), spread(microphone.levelChange).c_str());
        }
        for (std::size_t c = 0; c < contenders.size(); ++c) {
            const Figures& f = figures[c];
            std::printf("| %s | %s | %s | %s | %s | %s | %s |\n", scene.name.c_str(), contenders[c].label.c_str(),
                        spread(f.echoReduction).c_str(), spread(f.segmentalSnr).c_str(), spread(f.levelChange).c_str(),
                        timeSpread(f.convergence, scene.seconds).c_str(),
                        scene.delayChangeAtSeconds > 0.0
                            ? timeSpread(f.convergenceAfterChange, scene.seconds - scene.delayChangeAtSeconds).c_str()
                            : "-");
            const std::string& kind = contenders[c].kind;
            // Appends one figure of this scene to the pool of its kind, under a key such as
            // "helper_duplex_echo_reduction_db". The key is created even when there are no values,
            // which is why the summary skips empty lists.
            const auto gather = [&](const char* name, const std::vector<double>& values) {
                auto& all = overall[kind + "_" + name];
                all.insert(all.end(), values.begin(), values.end());
            };
            gather("echo_reduction_db", f.echoReduction);
            gather("segmental_snr_db", f.segmentalSnr);
            gather("level_change_db", f.levelChange);
            std::vector<double> times;
            // A variant that never converged counts with the full length of the scene, 20 s by
            // default, so the summary stays a finite number. The table treats it as infinite
            // instead.
            for (const auto& t : f.convergence) times.push_back(t.value_or(scene.seconds));
            gather("convergence_s", times);
        }
        // Where a peer's median beats the helper's, for the sentences below the table.
        const Figures& helper = figures[0];
        // Index 0 is the default helper itself, and the other helper tunings are skipped: only
        // peers are compared with it.
        for (std::size_t c = 1; c < contenders.size(); ++c) {
            if (!contenders[c].isPeer()) continue;
            const Figures& peer = figures[c];
            // Adds a sentence under its reason, creating the reason at its first use.
            const auto note = [&](const char* what, double helperValue, double peerValue, const char* why) {
                char text[512];
                std::snprintf(text, sizeof text, "%s, %s: %s %.1f against the helper's %.1f", scene.name.c_str(), what,
                              contenders[c].label.c_str(), peerValue, helperValue);
                // Compares the text, not the pointer, since the stored reason is a std::string. A
                // linear search over a vector keeps the reasons in the order they first came up,
                // which a map would not.
                auto reason = std::find_if(peerAhead.begin(), peerAhead.end(), [&](const auto& r) { return r.first == why; });
                // insert returns an iterator to the new element, so `reason` stays usable even if
                // the vector had to reallocate.
                if (reason == peerAhead.end()) reason = peerAhead.insert(peerAhead.end(), {why, {}});
                reason->second.push_back(text);
            };
            if (median(peer.echoReduction) > median(helper.echoReduction)) {
                // The noise reason is tried first and needs both a peer that suppresses noise and
                // a scene that has some; -200 stands for none. A peer without noise suppression
                // leading in the noisy scene at 60 ms therefore ends up as unexplained.
                const char* why = contenders[c].noiseSuppression && scene.noiseLevelDbfs > -200.0 ? NOISE_COUNTED
                                  : scene.delayMs == 0.0                                         ? NO_LATENCY
                                                                                                 : UNEXPLAINED;
                note("echo reduction (dB)", median(helper.echoReduction), median(peer.echoReduction), why);
            }
            // Whether the scene has double talk is the same for all contenders, so the helper's
            // list is filled whenever the peer's is. A tie does not count as ahead.
            if (!peer.segmentalSnr.empty() && median(peer.segmentalSnr) > median(helper.segmentalSnr)) {
                note("near-end segmental SNR (dB)", median(helper.segmentalSnr), median(peer.segmentalSnr), DOUBLE_TALK);
            }
            // Compares signed values, so a peer at -1.0 dB is ahead of a helper at -4.0 dB.
            if (!peer.levelChange.empty() && median(peer.levelChange) > median(helper.levelChange)) {
                note("near-end level change (dB)", median(helper.levelChange), median(peer.levelChange), DOUBLE_TALK);
            }
        }
        // Makes the rows of a finished scene appear at once, even when the output goes to a file
        // or a pipe.
        std::fflush(stdout);
    }

    std::printf("\nWhere speexdsp comes out ahead of the helper with its default (medians), and why:\n\n");
    if (peerAhead.empty()) std::printf("- nowhere\n");
    for (const auto& [why, cases] : peerAhead) {
        std::printf("- %s\n", why.c_str());
        for (const std::string& line : cases) std::printf("  - %s\n", line.c_str());
    }

    if (!args->summary.empty()) {
        std::ofstream summary(args->summary);
        summary << "scenes=" << scenes().size() << "\nvariants=" << args->variants << "\n";
        for (const auto& [name, values] : overall) {
            // The median over all scenes and variants pooled together, not a median of the scenes'
            // medians: with 14 scenes and 5 variants, each echo reduction rests on 70 values. The
            // map keeps the lines sorted by name.
            if (!values.empty()) summary << name << "=" << median(values) << "\n";
        }
    }
    return 0;
}
