// Echo removal and near-end preservation of ZentavoAecHelper, the same library calls in-process,
// and speexdsp's echo canceller, on generated scenes. Prints a Markdown table.
//
//   zentavo-bench-echo-quality [--plot-data FILE]
// FILE receives the echo return loss enhancement over time in the delay-jump scene.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "EchoCancellers.h"
#include "ToolCommandLine.h"
#include "EchoMetrics.h"

namespace {

using zentavo::tools::EchoSceneOptions;

struct Scene {
    std::string name;
    EchoSceneOptions options;
};

constexpr double SETTLE_SECONDS = 2.0;
constexpr double PLOT_WINDOW_SECONDS = 0.5;
constexpr std::size_t MAX_LAG_SAMPLES = 320;  // 20 ms
constexpr char PLOT_SCENE[] = "delay jumps 60 -> 200 ms at 10 s";

std::vector<Scene> scenes() {
    const auto make = [](double delayMs, double rt60, double echoDb, std::uint32_t variant) {
        EchoSceneOptions o;
        o.seconds = 20.0;
        o.echoDelayMs = delayMs;
        o.roomRt60Seconds = rt60;
        o.echoLevelDb = echoDb;
        o.variant = variant;
        return o;
    };
    std::vector<Scene> list = {
        {"60 ms delay, short room (RT60 0.2 s)", make(60, 0.2, -6, 11)},
        {"no delay", make(0, 0.2, -6, 12)},
        {"150 ms delay", make(150, 0.2, -6, 13)},
        {"300 ms delay", make(300, 0.2, -6, 14)},
        {"long room (RT60 0.6 s)", make(60, 0.6, -6, 15)},
        {"loud echo (+6 dB)", make(60, 0.2, 6, 16)},
        {"quiet echo (-20 dB)", make(60, 0.2, -20, 17)},
        {"double talk 8-14 s", make(60, 0.2, -6, 18)},
        {"double talk 8-14 s, loud echo (+6 dB)", make(60, 0.2, 6, 19)},
        {"background noise (-45 dBFS)", make(60, 0.2, -6, 20)},
        {PLOT_SCENE, make(60, 0.2, -6, 21)},
    };
    for (Scene& scene : list) {
        if (scene.name.starts_with("double talk")) {
            scene.options.nearTalkStartSeconds = 8.0;
            scene.options.nearTalkEndSeconds = 14.0;
        }
    }
    list[9].options.noiseLevelDbfs = -45.0;
    list[10].options.delayJumpAtSeconds = 10.0;
    list[10].options.echoDelayAfterJumpMs = 200.0;
    return list;
}

std::string figure(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

constexpr char USAGE[] =
    "usage: zentavo-bench-echo-quality [--plot-data FILE]\n"
    "  Echo removal and near-end preservation of ZentavoAecHelper, the same library calls in-process and\n"
    "  speexdsp on generated scenes, as a Markdown table; FILE receives ERLE over time for the plot.\n";

}  // namespace

int main(int argc, char** argv) {
    if (const auto answered = zentavo::tools::answerHelpOrVersion(argc, argv, "zentavo-bench-echo-quality", USAGE)) {
        return *answered;
    }
    std::string plotData;
    if (argc == 3 && std::string(argv[1]) == "--plot-data") plotData = argv[2];
    const std::string helper = zentavo::tools::programBesideThisOne("ZentavoAecHelper", argv[0]);

    std::printf("| Scene | ERLE helper (dB) | ERLE in-process (dB) | ERLE speexdsp (dB) | near-end segSNR microphone (dB) | "
                "near-end segSNR helper (dB) | near-end segSNR in-process (dB) | near-end segSNR speexdsp (dB) |\n");
    std::printf("|---|---:|---:|---:|---:|---:|---:|---:|\n");
    for (const Scene& scene : scenes()) {
        const zentavo::tools::EchoScene audio = zentavo::tools::generateEchoScene(scene.options);
        const std::map<std::string, zentavo::bench::CancellerRun> runs = {
            {"helper", zentavo::bench::runHelper(helper, audio)},
            {"in-process", zentavo::bench::runInProcess(audio)},
            {"speexdsp", zentavo::bench::runSpeex(audio)},
        };
        for (const auto& [name, run] : runs) {
            if (!run.error.empty()) {
                std::fprintf(stderr, "%s on \"%s\": %s\n", name.c_str(), scene.name.c_str(), run.error.c_str());
                return 1;
            }
        }
        const auto farEndOnly = zentavo::tools::farEndOnlyRanges(scene.options, SETTLE_SECONDS);
        const auto erle = [&](const std::string& name) {
            return figure(zentavo::bench::echoReturnLossEnhancement(audio.microphone, runs.at(name).cleaned, farEndOnly));
        };
        std::string nearEnd = "- | - | - | -";
        if (scene.options.nearTalkEndSeconds > scene.options.nearTalkStartSeconds) {
            const zentavo::tools::SampleRange talk{
                static_cast<std::size_t>(scene.options.nearTalkStartSeconds * zentavo::client::SAMPLE_RATE_HZ),
                static_cast<std::size_t>(scene.options.nearTalkEndSeconds * zentavo::client::SAMPLE_RATE_HZ)};
            // Each canceller delays its output a little; compare at the delay that fits best.
            const auto snr = [&](const std::vector<float>& signal) {
                const std::size_t lag = zentavo::bench::bestLag(audio.nearEnd, signal, talk, MAX_LAG_SAMPLES);
                return figure(zentavo::bench::segmentalSnr(audio.nearEnd, signal, talk, lag)) + " (" +
                       figure(lag * 1000.0 / zentavo::client::SAMPLE_RATE_HZ) + " ms)";
            };
            nearEnd = snr(audio.microphone) + " | " + snr(runs.at("helper").cleaned) + " | " +
                      snr(runs.at("in-process").cleaned) + " | " + snr(runs.at("speexdsp").cleaned);
        }
        std::printf("| %s | %s | %s | %s | %s |\n", scene.name.c_str(), erle("helper").c_str(), erle("in-process").c_str(),
                    erle("speexdsp").c_str(), nearEnd.c_str());
        std::fflush(stdout);

        if (!plotData.empty() && scene.name == PLOT_SCENE) {
            const auto everywhere = zentavo::tools::farEndOnlyRanges(scene.options, 0.0);
            const auto helperCurve = zentavo::bench::erleOverTime(audio.microphone, runs.at("helper").cleaned, everywhere, PLOT_WINDOW_SECONDS);
            const auto speexCurve = zentavo::bench::erleOverTime(audio.microphone, runs.at("speexdsp").cleaned, everywhere, PLOT_WINDOW_SECONDS);
            std::ofstream out(plotData);
            out << "# seconds  helper_erle_db  speexdsp_erle_db\n";
            for (std::size_t i = 0; i < helperCurve.size() && i < speexCurve.size(); ++i) {
                out << helperCurve[i].seconds << " " << helperCurve[i].value << " " << speexCurve[i].value << "\n";
            }
        }
    }
    return 0;
}
