#pragma once
// The environment that scripts/audio-server.sh writes to FOLDER/environment for what runs against
// its server: `export NAME='value'` lines, a quote inside a value written '\''.

#include <filesystem>
#include <map>
#include <string>

namespace zentavo::tools {

// The variables of such a file; a line of another shape is skipped. Empty when it cannot be read.
std::map<std::string, std::string> readServerEnvironment(const std::filesystem::path& file);

}  // namespace zentavo::tools
