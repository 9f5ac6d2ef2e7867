#pragma once
// What every tool's command line shares: --help and --version, and finding the helper programs.

#include <optional>
#include <string>

namespace zentavo::tools {

// Answers "--help" or "-h" (the usage, on standard output) and "--version" given as the only
// argument; the tool then exits with the status returned. Absent for every other command line.
std::optional<int> answerHelpOrVersion(int argc, char** argv, const char* name, const char* usage);

// The helper `program` as the client library finds it: beside this running program, else in the
// installation's helper folder (libexec/zentavo); its bare name when neither has it.
std::string helperProgram(const std::string& program);

// A whole decimal number from `lowest` to `highest`, nothing else (no sign, spaces or suffix).
bool parseCount(const char* text, int lowest, int highest, int& value);

}  // namespace zentavo::tools
