// zentavo-echo-scene: writes a generated echo scene as WAV files, and measures how much of its
// echo a cleaned signal still holds.

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "EchoScene.h"
#include "ToolCommandLine.h"
#include "WavFile.h"

namespace {

using zentavo::tools::EchoSceneOptions;

constexpr char USAGE[] =
    "usage: zentavo-echo-scene generate DIR [--seconds S] [--delay-ms MS] [--rt60 S] [--echo-db DB]\n"
    "                                       [--near-talk START END] [--noise-dbfs DB] [--variant N]\n"
    "       zentavo-echo-scene measure DIR CLEANED.wav [--from SECONDS]\n";
constexpr char SCENE_FILE[] = "scene.json";
constexpr double DEFAULT_SETTLE_SECONDS = 2.0;

bool parseNumber(const std::string& text, double& value) {
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return !text.empty() && end == text.c_str() + text.size() && std::isfinite(value);
}

nlohmann::json toJson(const EchoSceneOptions& o) {
    return {{"seconds", o.seconds},         {"echoDelayMs", o.echoDelayMs},
            {"roomRt60Seconds", o.roomRt60Seconds}, {"echoLevelDb", o.echoLevelDb},
            {"nearTalkStartSeconds", o.nearTalkStartSeconds}, {"nearTalkEndSeconds", o.nearTalkEndSeconds},
            {"noiseLevelDbfs", o.noiseLevelDbfs}, {"variant", o.variant}};
}

EchoSceneOptions fromJson(const nlohmann::json& j) {
    EchoSceneOptions o;
    o.seconds = j.at("seconds");
    o.echoDelayMs = j.at("echoDelayMs");
    o.roomRt60Seconds = j.at("roomRt60Seconds");
    o.echoLevelDb = j.at("echoLevelDb");
    o.nearTalkStartSeconds = j.at("nearTalkStartSeconds");
    o.nearTalkEndSeconds = j.at("nearTalkEndSeconds");
    o.noiseLevelDbfs = j.at("noiseLevelDbfs");
    o.variant = j.at("variant");
    return o;
}

int generate(const std::vector<std::string>& args) {
    EchoSceneOptions options;
    options.nearTalkStartSeconds = 7.0;
    options.nearTalkEndSeconds = 9.5;
    options.noiseLevelDbfs = -65.0;
    const std::filesystem::path dir = args.at(0);
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& name = args[i];
        const std::size_t needed = name == "--near-talk" ? 2 : 1;
        if (i + needed >= args.size()) {
            std::cerr << name << " needs a value\n" << USAGE;
            return 2;
        }
        double value = 0.0, second = 0.0;
        if (!parseNumber(args[i + 1], value) || (needed == 2 && !parseNumber(args[i + 2], second))) {
            std::cerr << name << ": not a number\n" << USAGE;
            return 2;
        }
        if (name == "--seconds" && value > 0.0) options.seconds = value;
        else if (name == "--delay-ms" && value >= 0.0) options.echoDelayMs = value;
        else if (name == "--rt60" && value > 0.0) options.roomRt60Seconds = value;
        else if (name == "--echo-db") options.echoLevelDb = value;
        else if (name == "--near-talk") options.nearTalkStartSeconds = value, options.nearTalkEndSeconds = second;
        else if (name == "--noise-dbfs") options.noiseLevelDbfs = value;
        else if (name == "--variant" && value >= 0.0 && value <= 4294967295.0) options.variant = static_cast<std::uint32_t>(value);
        else {
            std::cerr << "bad option or value: " << name << " " << args[i + 1] << "\n" << USAGE;
            return 2;
        }
        i += needed;
    }
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) {
        std::cerr << dir.string() << ": " << error.message() << "\n";
        return 1;
    }
    const zentavo::tools::EchoScene scene = zentavo::tools::generateEchoScene(options);
    for (const auto& [name, samples] : {std::pair{"far.wav", &scene.farEnd}, std::pair{"mic.wav", &scene.microphone},
                                        std::pair{"near.wav", &scene.nearEnd}}) {
        const std::string problem = zentavo::tools::writeMonoWav((dir / name).string(), *samples);
        if (!problem.empty()) {
            std::cerr << problem << "\n";
            return 1;
        }
    }
    std::ofstream(dir / SCENE_FILE) << toJson(options).dump(2) << "\n";
    std::cout << "echo scene: " << options.seconds << " s, echo " << options.echoDelayMs << " ms late at "
              << options.echoLevelDb << " dB, room RT60 " << options.roomRt60Seconds << " s, near-end talk "
              << options.nearTalkStartSeconds << "-" << options.nearTalkEndSeconds << " s\n"
              << "  far end:    " << (dir / "far.wav").string() << "\n"
              << "  microphone: " << (dir / "mic.wav").string() << "\n";
    return 0;
}

int measure(const std::vector<std::string>& args) {
    if (args.size() < 2) {
        std::cerr << USAGE;
        return 2;
    }
    const std::filesystem::path dir = args[0];
    double from = DEFAULT_SETTLE_SECONDS;
    if (args.size() == 4 && (args[2] != "--from" || !parseNumber(args[3], from))) {
        std::cerr << USAGE;
        return 2;
    }
    EchoSceneOptions options;
    try {
        options = fromJson(nlohmann::json::parse(std::ifstream(dir / SCENE_FILE)));
    } catch (const nlohmann::json::exception& e) {
        std::cerr << (dir / SCENE_FILE).string() << ": " << e.what() << "\n";
        return 1;
    }
    const auto microphone = zentavo::tools::readMonoWav((dir / "mic.wav").string());
    const auto cleaned = zentavo::tools::readMonoWav(args[1]);
    for (const auto* read : {&microphone, &cleaned}) {
        if (!read->error.empty()) {
            std::cerr << read->error << "\n";
            return 1;
        }
    }
    const auto ranges = zentavo::tools::farEndOnlyRanges(options, from);
    const double before = zentavo::tools::levelDb(microphone.samples, ranges);
    const double after = zentavo::tools::levelDb(cleaned.samples, ranges);
    std::printf("echo level where only the far end talks, after the first %.1f s:\n", from);
    std::printf("  microphone: %7.1f dBFS\n  cleaned:    %7.1f dBFS\n  reduction:  %7.1f dB\n", before, after,
                before - after);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (const auto answered = zentavo::tools::answerHelpOrVersion(argc, argv, "zentavo-echo-scene", USAGE)) return *answered;
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (args.size() >= 2 && args[0] == "generate") return generate({args.begin() + 1, args.end()});
    if (args.size() >= 2 && args[0] == "measure") return measure({args.begin() + 1, args.end()});
    std::cerr << USAGE;
    return 2;
}
