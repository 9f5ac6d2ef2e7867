#pragma once
// The call log: when ZENTAVO_AUDIO_SIM_LOG names a file, one JSON line per interface operation,
// appended in call order. Tests and host harnesses read it, so its shapes are fixed.

#include <nlohmann/json.hpp>

namespace zentavo::sim {

// Appends `line` (an object whose first member is "op") as one line with one write.
void appendCallLog(const nlohmann::ordered_json& line);

}  // namespace zentavo::sim
