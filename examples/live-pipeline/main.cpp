// zentavo-live-example: the whole host pipeline, live, on the audio system the device helper
// chooses (on Linux PipeWire in builds that have it, else the simulated one). Captures what is
// played, plays it into a generated room with a stretch of near-end talk, pairs the far end with
// the microphone by the capture's frame times, cleans the microphone signal with the echo filter
// in real time, writes the three signals as WAV files and prints the echo reduction and the
// pairing's offset.

#include <cstdlib>
#include <filesystem>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "LivePipeline.h"
#include "ToolCommandLine.h"
#include "WavFile.h"
#include "zentavo/protocol/FilterCommandLine.h"

namespace {

constexpr char USAGE[] =
    "usage: zentavo-live-example [--out FOLDER] [--seconds S] [--profile default|duplex] [--capture-delay-ms MS]\n"
    "  Runs ZentavoMicHelper capture-incoming and ZentavoAecHelper (found as the client library finds\n"
    "  them) for S seconds (default 10, at least 6) and writes far.wav, mic.wav and cleaned.wav into\n"
    "  FOLDER (default out/live). --profile and --capture-delay-ms (0 to 20) tune the filter.\n";

// The near end talks for two seconds from the middle; the echo reduction is measured where only
// the far end plays, after the first two seconds: from six seconds on that leaves two seconds.
constexpr double SHORTEST_RUN_SECONDS = 6.0;
constexpr double LONGEST_RUN_SECONDS = 3600.0;

struct ExampleArguments {
    std::filesystem::path out = "out/live";
    double seconds = 10.0;
    std::optional<std::string> profile;
    std::optional<int> captureDelayMs;
};

std::optional<ExampleArguments> parseArguments(const std::vector<std::string>& args) {
    ExampleArguments parsed;
    if (args.size() % 2 != 0) return std::nullopt;
    for (std::size_t i = 0; i < args.size(); i += 2) {
        if (args[i] == "--out") {
            parsed.out = args[i + 1];
        } else if (args[i] == "--seconds") {
            char* end = nullptr;
            parsed.seconds = std::strtod(args[i + 1].c_str(), &end);
            // The negated test also turns NaN away.
            if (args[i + 1].empty() || *end != '\0' ||
                !(parsed.seconds >= SHORTEST_RUN_SECONDS && parsed.seconds <= LONGEST_RUN_SECONDS)) {
                return std::nullopt;
            }
        } else if (args[i] == "--profile" && zentavo::protocol::isProfileName(args[i + 1])) {
            parsed.profile = args[i + 1];
        } else if (args[i] == "--capture-delay-ms") {
            int milliseconds = 0;
            if (!zentavo::tools::parseCount(args[i + 1].c_str(), 0, zentavo::client::MAX_CAPTURE_DELAY_MS, milliseconds)) {
                return std::nullopt;
            }
            parsed.captureDelayMs = milliseconds;
        } else {
            return std::nullopt;
        }
    }
    return parsed;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace zentavo;
    if (const auto answered = tools::answerHelpOrVersion(argc, argv, "zentavo-live-example", USAGE)) return *answered;
    const std::optional<ExampleArguments> parsed = parseArguments({argv + (argc > 0 ? 1 : 0), argv + argc});
    if (!parsed) {
        std::cerr << USAGE;
        return 2;
    }
    examples::LiveOptions options;
    options.micHelperPath = tools::helperProgram("ZentavoMicHelper");
    options.aecHelperPath = tools::helperProgram("ZentavoAecHelper");
    options.seconds = parsed->seconds;
    options.profile = parsed->profile;
    options.captureDelayMs = parsed->captureDelayMs;
    // The near end talks for two seconds from the middle of the run.
    options.nearTalkStartSeconds = parsed->seconds / 2.0;
    options.nearTalkEndSeconds = parsed->seconds / 2.0 + 2.0;
    options.onProgress = [](const std::string& line) { std::cout << "  " << line << std::endl; };

    std::cout << "  capturing " << parsed->seconds << " s of what is played, through a room, into the echo filter\n";
    const client::Result<examples::LiveRecording> recording = examples::runLivePipeline(options);
    if (!recording) {
        std::cerr << "zentavo-live-example: " << recording.error().message << "\n";
        return 1;
    }
    std::error_code created;
    std::filesystem::create_directories(parsed->out, created);
    for (const auto& [name, signal] : {std::pair{"far.wav", &recording->farEnd}, std::pair{"mic.wav", &recording->microphone},
                                       std::pair{"cleaned.wav", &recording->cleaned}}) {
        const std::string error = tools::writeMonoWav((parsed->out / name).string(), *signal);
        if (!error.empty()) {
            std::cerr << "zentavo-live-example: " << error << "\n";
            return 1;
        }
    }
    std::printf("  echo reduction: %.1f dB where only the far end plays\n", recording->echoReductionDb);
    std::printf("  near-end talk: its level changed by %+.1f dB while it talked (0 dB: kept whole)\n",
                recording->nearEndLevelChangeDb);
    std::printf("  paired by the capture's clock: the far end %.1f ms ahead of the microphone%s\n", recording->pairingOffsetMs,
                recording->framesWithoutTime > 0 ? " (some frames came without a time: counted from the stream)" : "");
    std::cout << "  listen: " << (parsed->out / "mic.wav").string() << " (before) and "
              << (parsed->out / "cleaned.wav").string() << " (after)\n";
    return 0;
}
