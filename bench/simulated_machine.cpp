// How the simulated audio system scales: ZentavoMicHelper's device commands on a machine of
// thousands of devices, run as a host runs them, with and without the call log; and on a machine
// of many members (failures), one command alone and two at once, which share the file's lock.
// Prints Markdown tables.
//
//   zentavo-bench-simulated-machine [--devices N] [--runs R]

#include <nlohmann/json.hpp>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "RunToCompletion.h"
#include "ToolCommandLine.h"
#include "zentavo/protocol/DeviceReplies.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace zentavo::protocol;

// USB microphones and outputs in turn, the built-in microphone last, so that get-real-mic reads
// every device before it finds the one it prefers.
json machineOf(int devices) {
    json list = json::array();
    // Stops one short of the count, which leaves the last place to the built-in microphone: 4000
    // devices are 3999 USB ones with ids 100 to 4098 and the built-in one with id 4100, and a
    // machine of 1 has no USB device at all.
    for (int i = 0; i + 1 < devices; ++i) {
        // Even i gives 0 input buffers, an output, and odd i gives 1, a microphone.
        list.push_back({{"id", 100 + i},
                        {"uid", "AppleUSBAudioEngine:Maker:Device " + std::to_string(i) + ":1"},
                        {"name", "USB Audio Device " + std::to_string(i)},
                        {"inputBuffers", i % 2}});
    }
    list.push_back({{"id", 100 + devices}, {"uid", "BuiltInMicrophoneDevice"}, {"name", "MacBook Pro Microphone"}, {"inputBuffers", 1}});
    // The default input is the built-in microphone's id; the default output 0 matches no listed
    // device, since ids start at 100.
    return {{"devices", list}, {"defaultInput", 100 + devices}, {"defaultOutput", 0}};
}

// The built-in microphone and 80,000 failures: a machine that takes a while to parse and check.
constexpr int MANY_FAILURES = 80000;

// The first assignment turns the absent "failures" into an object. The number at the end of each
// key keeps the keys distinct, so that all 80,000 stay separate members instead of overwriting one
// another.
json machineOfManyFailures() {
    json machine = machineOf(1);
    for (int i = 0; i < MANY_FAILURES; ++i) machine["failures"]["AudioObjectGetPropertyData:x" + std::to_string(i)] = 1;
    return machine;
}

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes its own copy, so sorting leaves the caller's order alone. The values must not be empty, or
// the index runs outside the vector; 3, 1, 2 gives 2, and 4, 1, 3, 2 gives (2 + 3) / 2 = 2.5.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

constexpr char USAGE[] =
    "usage: zentavo-bench-simulated-machine [--devices N] [--runs R]\n"
    "  ZentavoMicHelper's device commands on a simulated machine of N devices (default 4000), as a\n"
    "  Markdown table of the median of R runs (default 5).\n";

}  // namespace

int main(int argc, char** argv) {
    if (const auto answered = zentavo::tools::answerHelpOrVersion(argc, argv, "zentavo-bench-simulated-machine", USAGE)) {
        return *answered;
    }
    int devices = 4000;
    int runs = 5;
    for (int i = 1; i < argc; i += 2) {
        const std::string option = argv[i];
        // The check for a following argument comes first, so argv[i + 1] is read only when there
        // is a value. The lower bound of 1 for the runs matters to median(), which needs at least
        // one time.
        const bool known = i + 1 < argc && ((option == "--devices" && zentavo::tools::parseCount(argv[i + 1], 1, 100000, devices)) ||
                                            (option == "--runs" && zentavo::tools::parseCount(argv[i + 1], 1, 1000, runs)));
        if (!known) {
            std::fputs(USAGE, stderr);
            return 2;
        }
    }
    const std::string helper = zentavo::tools::helperProgram("ZentavoMicHelper");
    // mkdtemp writes the name it chose over the X's in place, so the string must be modifiable and
    // the paths below can be built only after the call.
    std::string folder = (std::filesystem::temp_directory_path() / "zentavo-bench-machine-XXXXXX").string();
    if (!::mkdtemp(folder.data())) return 1;
    const std::string machinePath = folder + "/machine.json", logPath = folder + "/calls.jsonl";
    // The unnamed stream is closed at the end of this statement, so the whole file is on disk
    // before its size is taken and before a helper reads it.
    std::ofstream(machinePath) << machineOf(devices).dump(2);

    std::printf("A machine of %d devices (%ju KiB), median of %d runs each.\n\n", devices,
                static_cast<std::uintmax_t>(std::filesystem::file_size(machinePath) / 1024), runs);
    std::printf("| Command | platform calls | wall time (ms) | wall time with the call log (ms) |\n");
    std::printf("|---|---:|---:|---:|\n");
    int status = 0;
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{std::string(LIST_COMMAND)}, {std::string(GET_REAL_MIC_COMMAND)},
          {std::string(STATUS_COMMAND)}, {std::string(GET_INPUT_DEFAULT_COMMAND)}}) {
        double withoutLog = 0.0, withLog = 0.0;
        std::size_t calls = 0;
        // The logged pass comes second, and its log is still there when the calls are counted
        // below.
        for (const bool logged : {false, true}) {
            std::vector<double> times;
            for (int run = 0; run < runs; ++run) {
                // Each run starts without a log, so the count covers the last run alone and not
                // the sum of all runs.
                std::filesystem::remove(logPath);
                zentavo::client::ChildOptions options = zentavo::client::ChildOptions::command({helper});
                options.arguments.insert(options.arguments.end(), command.begin(), command.end());
                options.environment = {{"ZENTAVO_AUDIO_SIM", machinePath}};
                // Without the log the variable is removed, not just left unset here: a value
                // inherited from this process's environment would otherwise reach the helper and
                // blur the two columns.
                if (logged) options.environment["ZENTAVO_AUDIO_SIM_LOG"] = logPath;
                else options.unsetEnvironment = {"ZENTAVO_AUDIO_SIM_LOG"};
                options.closeStdin = true;
                // The time spans the whole life of the child, from its launch to its end, as a
                // host would wait for it.
                const auto start = Clock::now();
                const zentavo::client::CompletedRun result = zentavo::client::runToCompletion(options, "");
                times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
                // A run that was killed fails this too, as its status is a signal and not code 0.
                // The table is still printed; only the exit status tells of the failure.
                if (result.status != zentavo::client::ExitStatus::withCode(0) || result.out.empty()) status = 1;
            }
            (logged ? withLog : withoutLog) = median(times);
            if (logged) {
                std::ifstream log(logPath);
                // Counts newlines, taking each line of the log as one call.
                calls = static_cast<std::size_t>(std::count(std::istreambuf_iterator<char>(log), {}, '\n'));
            }
        }
        std::printf("| `%s` | %zu | %.1f | %.1f |\n", command.front().c_str(), calls, withoutLog, withLog);
    }

    // Two commands at once wait for each other only while one reads the file's bytes under the
    // lock; the second column near the first says that the parse is outside it.
    std::ofstream(machinePath, std::ios::trunc) << machineOfManyFailures().dump();
    const auto getRealMic = [&] {
        zentavo::client::ChildOptions options = zentavo::client::ChildOptions::command({helper, std::string(GET_REAL_MIC_COMMAND)});
        options.environment = {{"ZENTAVO_AUDIO_SIM", machinePath}};
        options.unsetEnvironment = {"ZENTAVO_AUDIO_SIM_LOG"};
        options.closeStdin = true;
        const zentavo::client::CompletedRun result = zentavo::client::runToCompletion(options, "");
        if (result.status != zentavo::client::ExitStatus::withCode(0) || result.err.size() > 0) status = 1;
    };
    std::vector<double> alone, together;
    // Each round times one command alone and then a pair, so a slow spell of the computer tends to
    // touch both columns.
    for (int run = 0; run < runs; ++run) {
        auto start = Clock::now();
        getRealMic();
        alone.push_back(millisecondsSince(start));
        start = Clock::now();
        // One command runs on the new thread and one on this thread; the join comes before the
        // clock is read, so the time lasts until the later of the two ends. If one alone took 300
        // ms, two in strict turn would take about 600 ms, and two that overlap fully about 300 ms.
        std::thread other(getRealMic);
        getRealMic();
        other.join();
        together.push_back(millisecondsSince(start));
    }
    std::printf("\nA machine of %d failures (%ju KiB), median of %d runs each.\n\n", MANY_FAILURES,
                static_cast<std::uintmax_t>(std::filesystem::file_size(machinePath) / 1024), runs);
    std::printf("| Command | one alone (ms) | two at once, until both end (ms) |\n");
    std::printf("|---|---:|---:|\n");
    std::printf("| `get-real-mic` | %.1f | %.1f |\n", median(alone), median(together));
    std::filesystem::remove_all(folder);
    return status;
}
