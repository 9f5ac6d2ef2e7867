#pragma once
// zentavo-sim-machine: makes machine files for the simulated audio system, so that a host's
// tests can run both helpers on a machine of their own (ZENTAVO_AUDIO_SIM=FILE).
//   zentavo-sim-machine init FILE    writes the demo machine to FILE, a new file
// Exit status 0 when done, 1 when the file could not be made, 2 for a wrong command line.

#include <ostream>
#include <string>
#include <vector>

namespace zentavo::sim {

int runSimMachineTool(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

}  // namespace zentavo::sim
