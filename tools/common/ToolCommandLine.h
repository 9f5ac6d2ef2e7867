#pragma once
// What every tool's command line shares: --help and --version, and finding the helper programs
// installed beside the tool.

#include <optional>
#include <string>

namespace zentavo::tools {

// Answers "--help" (the usage, on standard output) and "--version" given as the only argument;
// the tool then exits with the status returned. Absent for every other command line.
std::optional<int> answerHelpOrVersion(int argc, char** argv, const char* name, const char* usage);

// The path of `program` in the folder this running program was started from, wherever the
// caller's PATH found it.
std::string programBesideThisOne(const std::string& program, const char* argv0);

}  // namespace zentavo::tools
