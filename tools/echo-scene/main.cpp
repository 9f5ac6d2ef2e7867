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
constexpr char PROGRAM[] = "zentavo-echo-scene";
constexpr char SCENE_FILE[] = "scene.json";
// The opening seconds that measure leaves out unless --from is given.
constexpr double DEFAULT_SETTLE_SECONDS = 2.0;
// What a scene may ask for: an hour of audio, two seconds of delay, a five-second room.
constexpr double LONGEST_SCENE_SECONDS = 3600.0;
constexpr double LONGEST_DELAY_MS = 2000.0;
constexpr double LONGEST_RT60_SECONDS = 5.0;
constexpr double QUIETEST_DB = -200.0, LOUDEST_ECHO_DB = 20.0;

// Status 2 marks a command line that cannot be used; failures while doing the work return 1.
int usageError(const std::string& problem) {
    std::cerr << PROGRAM << ": " << problem << "\n" << USAGE;
    return 2;
}

bool within(double value, double lowest, double highest) { return value >= lowest && value <= highest; }

// strtod stops at the first character it cannot use, so the end pointer must reach the end of the
// text: "2.5" passes and "2.5s" does not. The finite check turns away "nan" and "inf", which
// strtod accepts. The value is overwritten even when this returns false.
bool parseNumber(const std::string& text, double& value) {
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return !text.empty() && end == text.c_str() + text.size() && std::isfinite(value);
}

// The keys must match those in fromJson, since measure reads back what generate stores through
// here.
nlohmann::json toJson(const EchoSceneOptions& o) {
    return {{"seconds", o.seconds},         {"echoDelayMs", o.echoDelayMs},
            {"roomRt60Seconds", o.roomRt60Seconds}, {"echoLevelDb", o.echoLevelDb},
            {"nearTalkStartSeconds", o.nearTalkStartSeconds}, {"nearTalkEndSeconds", o.nearTalkEndSeconds},
            {"noiseLevelDbfs", o.noiseLevelDbfs}, {"variant", o.variant}};
}

// A missing key or a value of the wrong type throws a json exception, which measure catches and
// reports.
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

// Checks the whole command line before it touches the disk, so a bad option leaves no folder
// behind. The options then drive both the generated signals and the stored description.
int generate(const std::vector<std::string>& args) {
    EchoSceneOptions options;
    // These three replace the defaults of EchoSceneOptions; the other fields keep theirs until an
    // option sets them.
    options.nearTalkStartSeconds = 7.0;
    options.nearTalkEndSeconds = 9.5;
    options.noiseLevelDbfs = -65.0;
    const std::filesystem::path dir = args.at(0);
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& name = args[i];
        const std::size_t needed = name == "--near-talk" ? 2 : 1;
        // With DIR and --seconds alone, i is 1 and the size is 2, so 1 + 1 reaches the end and the
        // value is reported missing. Past this check, args[i + 1] is valid, and args[i + 2] too
        // for --near-talk.
        if (i + needed >= args.size()) return usageError(name + " needs a value");
        double value = 0.0, second = 0.0;
        if (!parseNumber(args[i + 1], value) || (needed == 2 && !parseNumber(args[i + 2], second))) {
            return usageError(name + ": not a number");
        }
        // Each branch joins the name with its range, so an unknown option and a known one out of
        // range both fall through to the same error at the end. Length and RT60 must be above
        // zero, while a delay of zero is allowed.
        if (name == "--seconds" && value > 0.0 && value <= LONGEST_SCENE_SECONDS) options.seconds = value;
        else if (name == "--delay-ms" && within(value, 0.0, LONGEST_DELAY_MS)) options.echoDelayMs = value;
        else if (name == "--rt60" && value > 0.0 && value <= LONGEST_RT60_SECONDS) options.roomRt60Seconds = value;
        else if (name == "--echo-db" && within(value, QUIETEST_DB, LOUDEST_ECHO_DB)) options.echoLevelDb = value;
        else if (name == "--near-talk" && within(value, 0.0, LONGEST_SCENE_SECONDS) && within(second, value, LONGEST_SCENE_SECONDS)) {
            // The end is checked against the start as its lower bound, so 3 5 and 3 3 pass and 5 3
            // is refused.
            options.nearTalkStartSeconds = value, options.nearTalkEndSeconds = second;
        } else if (name == "--noise-dbfs" && within(value, QUIETEST_DB, 0.0)) options.noiseLevelDbfs = value;
        else if (name == "--variant" && within(value, 0.0, 4294967295.0) && value == std::floor(value)) {
            // The range and whole-number checks come first because converting a double that does
            // not fit an unsigned 32-bit integer is undefined.
            options.variant = static_cast<std::uint32_t>(value);
        } else {
            return usageError("bad option or value out of range: " + name + " " + args[i + 1]);
        }
        // Steps over the values; the loop's own increment steps over the name. For --near-talk at
        // index 1, i becomes 3 here and 4 on the next round.
        i += needed;
    }
    std::error_code error;
    // A folder that already exists is no error, and files of the same names in it are overwritten.
    std::filesystem::create_directories(dir, error);
    if (error) {
        std::cerr << PROGRAM << ": " << dir.string() << ": " << error.message() << "\n";
        return 1;
    }
    const zentavo::tools::EchoScene scene = zentavo::tools::generateEchoScene(options);
    // The pairs hold pointers, so the sample vectors are not copied.
    for (const auto& [name, samples] : {std::pair{"far.wav", &scene.farEnd}, std::pair{"mic.wav", &scene.microphone},
                                        std::pair{"near.wav", &scene.nearEnd}}) {
        const std::string problem = zentavo::tools::writeMonoWav((dir / name).string(), *samples);
        if (!problem.empty()) {
            std::cerr << PROGRAM << ": " << problem << "\n";
            return 1;
        }
    }
    // Comes after the WAV files, so a failed write returns before a description is stored. measure
    // needs these options to work out which stretches to compare.
    std::ofstream(dir / SCENE_FILE) << toJson(options).dump(2) << "\n";
    std::cout << "echo scene: " << options.seconds << " s, echo " << options.echoDelayMs << " ms late at "
              << options.echoLevelDb << " dB, room RT60 " << options.roomRt60Seconds << " s, near-end talk "
              << options.nearTalkStartSeconds << "-" << options.nearTalkEndSeconds << " s\n"
              << "  far end:    " << (dir / "far.wav").string() << "\n"
              << "  microphone: " << (dir / "mic.wav").string() << "\n";
    return 0;
}

int measure(const std::vector<std::string>& args) {
    const std::filesystem::path dir = args.at(0);
    double from = DEFAULT_SETTLE_SECONDS;
    // Two arguments leave the default start in place; four must be the paths, --from and a number.
    if ((args.size() != 2 && args.size() != 4) || (args.size() == 4 && (args[2] != "--from" || !parseNumber(args[3], from)))) {
        return usageError("measure takes DIR, CLEANED.wav and optionally --from SECONDS");
    }
    std::error_code missing;
    // The error_code overload makes an unreadable path count as no scene instead of throwing.
    if (!std::filesystem::is_regular_file(dir / SCENE_FILE, missing)) {
        std::cerr << PROGRAM << ": " << dir.string() << ": no echo scene here (no " << SCENE_FILE
                  << "; make one with `zentavo-echo-scene generate`)\n";
        return 1;
    }
    EchoSceneOptions options;
    try {
        options = fromJson(nlohmann::json::parse(std::ifstream(dir / SCENE_FILE)));
    } catch (const nlohmann::json::exception& e) {
        std::cerr << PROGRAM << ": " << (dir / SCENE_FILE).string() << ": not a scene description: " << e.what() << "\n";
        return 1;
    }
    const auto microphone = zentavo::tools::readMonoWav((dir / "mic.wav").string());
    const auto cleaned = zentavo::tools::readMonoWav(args[1]);
    // Both files are read before either is checked; when both fail, the microphone's error is the
    // one shown.
    for (const auto* read : {&microphone, &cleaned}) {
        if (!read->error.empty()) {
            std::cerr << PROGRAM << ": " << read->error << "\n";
            return 1;
        }
    }
    // Both signals are measured over the same ranges, taken from the stored scene and the start
    // time, so their levels can be compared.
    const auto ranges = zentavo::tools::farEndOnlyRanges(options, from);
    const double before = zentavo::tools::levelDb(microphone.samples, ranges);
    const double after = zentavo::tools::levelDb(cleaned.samples, ranges);
    // A positive reduction means the cleaned signal is quieter: -30 dBFS before and -55 after
    // gives 25 dB.
    std::printf("echo level where only the far end talks, after the first %.1f s:\n", from);
    std::printf("  microphone: %7.1f dBFS\n  cleaned:    %7.1f dBFS\n  reduction:  %7.1f dB\n", before, after,
                before - after);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (const auto answered = zentavo::tools::answerHelpOrVersion(argc, argv, "zentavo-echo-scene", USAGE)) return *answered;
    // Drops the program name; the test on argc keeps the range valid even when there is none.
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    // Asking for two arguments guarantees the DIR that both commands take with args.at(0).
    if (args.size() >= 2 && args[0] == "generate") return generate({args.begin() + 1, args.end()});
    if (args.size() >= 2 && args[0] == "measure") return measure({args.begin() + 1, args.end()});
    return usageError(args.empty() ? "no command" : "unknown command: " + args[0]);
}
