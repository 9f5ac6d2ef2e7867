// zentavo-aec-host: the reference host. Runs ZentavoAecHelper as a child process over a far-end
// WAV file and a microphone WAV file and writes the cleaned microphone signal as WAV.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "AecHostSession.h"
#include "ToolCommandLine.h"
#include "WavFile.h"
#include "zentavo/protocol/FilterCommandLine.h"

namespace {

// Printed on standard output for --help and on standard error for a refused command line. A
// refusal prints nothing else, so the command line tests find "default|duplex" and "0 to 20" in
// this text. The upper limit actually applied is MAX_CAPTURE_DELAY_MS, and the two must agree.
constexpr char USAGE[] =
    "usage: zentavo-aec-host --far FAR.wav --mic MIC.wav --out OUT.wav [--delay-ms MS] [--profile default|duplex]\n"
    "                        [--capture-delay-ms MS] [--helper PATH]\n"
    "  FAR.wav and MIC.wav: mono 16000 Hz. The helper defaults to ZentavoAecHelper beside this program.\n"
    "  --profile duplex keeps the near-end talker during double talk; --capture-delay-ms (0 to 20) delays\n"
    "  the microphone inside the filter, for echo that arrives before its far-end frame.\n";

// An empty string or an absent optional means the option was not given. The optionals reach
// FilterOptions as they are, so a delay of 0 stays distinct from no delay.
struct HostArguments {
    std::string far, mic, out, helper;
    std::optional<int> delayMs;
    std::optional<std::string> profile;
    std::optional<int> captureDelayMs;
};


// Reads the arguments as name and value pairs, in any order; a repeated option keeps its last
// value. Any unknown name or bad value gives nullopt, which main answers with the usage and status
// 2.
std::optional<HostArguments> parseArguments(const std::vector<std::string>& args) {
    HostArguments parsed;
    for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
        const std::string& name = args[i];
        const std::string& value = args[i + 1];
        if (name == "--far") parsed.far = value;
        else if (name == "--mic") parsed.mic = value;
        else if (name == "--out") parsed.out = value;
        else if (name == "--helper") parsed.helper = value;
        else if (name == zentavo::protocol::DELAY_OPTION) {
            char* end = nullptr;
            const long number = std::strtol(value.c_str(), &end, 10);
            // An empty value needs its own test, because strtol would return 0 with `end` on the
            // terminator, as if it had read a number. "12ms" fails on the 'm', and a number too
            // large for long comes back as LONG_MAX, which the upper bound refuses.
            if (value.empty() || *end != '\0' || number < 0 || number > 100000) return std::nullopt;
            parsed.delayMs = static_cast<int>(number);
        } else if (name == "--profile") {
            if (!zentavo::protocol::isProfileName(value)) return std::nullopt;
            parsed.profile = value;
        } else if (name == "--capture-delay-ms") {
            int milliseconds = 0;
            if (!zentavo::tools::parseCount(value.c_str(), 0, zentavo::client::MAX_CAPTURE_DELAY_MS, milliseconds)) {
                return std::nullopt;
            }
            parsed.captureDelayMs = milliseconds;
        } else {
            return std::nullopt;
        }
    }
    // The loop stops before a name that has no value, so "--far a.wav --mic" is caught here by its
    // odd count.
    if (args.size() % 2 != 0 || parsed.far.empty() || parsed.mic.empty() || parsed.out.empty()) return std::nullopt;
    if (parsed.helper.empty()) {
        parsed.helper = zentavo::tools::helperProgram("ZentavoAecHelper");
    }
    return parsed;
}

// The statistics as the helper wrote them: "stats erl=12.30 erle=25.04 delay_ms=64".
std::string describe(const zentavo::client::FilterStatistics& statistics) {
    std::string line = zentavo::protocol::formatStatisticsLine(statistics);
    // Callers add their own line end, so keeping this one would print a blank line after each
    // statistics line.
    line.pop_back();  // the newline
    return line;
}

}  // namespace

// Exits with 2 for a refused command line, 1 when reading, filtering or writing fails, and 0 on
// success.
int main(int argc, char** argv) {
    if (const auto answered = zentavo::tools::answerHelpOrVersion(argc, argv, "zentavo-aec-host", USAGE)) return *answered;
    // Skips the program name; with an argc of 0 the range is empty instead of starting past its
    // end.
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const std::optional<HostArguments> parsed = parseArguments(args);
    if (!parsed) {
        std::cerr << USAGE;
        return 2;
    }
    const auto far = zentavo::tools::readMonoWav(parsed->far);
    const auto mic = zentavo::tools::readMonoWav(parsed->mic);
    // Goes through pointers so that the signals are not copied. If both files fail, only the
    // far-end error is shown.
    for (const auto* read : {&far, &mic}) {
        if (!read->error.empty()) {
            std::cerr << "zentavo-aec-host: " << read->error << "\n";
            return 1;
        }
    }
    zentavo::client::FilterOptions options;
    options.helperPath = parsed->helper;
    options.delayMs = parsed->delayMs;
    options.profile = parsed->profile;
    options.captureDelayMs = parsed->captureDelayMs;
    // Called from the session's draining thread while main waits in runHostSession, so it should
    // touch no state of main's without locking.
    options.onStatistics = [](const zentavo::client::FilterStatistics& statistics) {
        std::cerr << "helper: " << describe(statistics) << "\n";
    };
    // The helper's other lines (a tuning it refused, say) are shown as they come.
    options.onDiagnostic = [](const std::string& line) { std::cerr << "helper: " << line << "\n"; };
    const auto result = zentavo::tools::runHostSession(options, far.samples, mic.samples);
    if (!result.error.empty()) {
        std::cerr << "zentavo-aec-host: " << result.error << "\n";
        return 1;
    }
    // Reached only after the whole session succeeded, so a failed run leaves an existing output
    // file as it was.
    const std::string problem = zentavo::tools::writeMonoWav(parsed->out, result.cleaned);
    if (!problem.empty()) {
        std::cerr << "zentavo-aec-host: " << problem << "\n";
        return 1;
    }
    // The cast keeps the fraction: 24000 samples at 16000 Hz print as 1.5 s.
    std::cout << "cleaned " << mic.samples.size() / static_cast<double>(zentavo::client::SAMPLE_RATE_HZ) << " s of audio: " << parsed->out << "\n";
    return 0;
}
