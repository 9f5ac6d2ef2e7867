#include "SimMachineTool.h"

#include "simulated/DemoMachine.h"
#include "simulated/MachineFile.h"

namespace zentavo::sim {

namespace {

constexpr char USAGE[] =
    "usage: zentavo-sim-machine init FILE\n"
    "  init FILE   write the demo machine (microphones, a loopback device, speakers, two processes\n"
    "              playing tones) to FILE, which must not exist; then run the helpers with\n"
    "              ZENTAVO_AUDIO_SIM=FILE\n";

int init(const std::string& path, std::ostream& out, std::ostream& err) {
    const nlohmann::json machine = demoMachine();
    if (const platform::Outcome<> created = createMachineFile(path, machine); !created) {
        err << "zentavo-sim-machine: " << path << " " << created.problem() << "\n";
        return 1;
    }
    // Counted from the same JSON that was written, so the summary follows the demo machine if that
    // changes; a process without a "tone" key is not counted.
    std::size_t playing = 0;
    for (const nlohmann::json& process : machine["processes"]) playing += process.contains("tone") ? 1 : 0;
    out << path << ": the demo machine, " << machine["devices"].size() << " devices and " << playing
        << " processes playing tones\n";
    return 0;
}

}  // namespace

int runSimMachineTool(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
    if (arguments.size() == 1 && (arguments[0] == "--help" || arguments[0] == "-h")) {
        out << USAGE;
        return 0;
    }
    // As every other tool answers it.
    if (arguments.size() == 1 && arguments[0] == "--version") {
        out << "zentavo-sim-machine " << ZENTAVO_VERSION << "\n";
        return 0;
    }
    if (arguments.size() == 2 && arguments[0] == "init" && !arguments[1].empty()) return init(arguments[1], out, err);
    err << USAGE;
    return 2;
}

}  // namespace zentavo::sim
