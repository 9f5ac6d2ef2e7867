#pragma once
// The simulated machine's state file: where it lives, its schema, and exclusive access to it.
// The machine is kept as an ordered JSON object, so that a rewritten file keeps its members' order.

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

namespace zentavo::sim {

inline constexpr char MACHINE_PATH_VARIABLE[] = "ZENTAVO_AUDIO_SIM";
inline constexpr char CALL_LOG_VARIABLE[] = "ZENTAVO_AUDIO_SIM_LOG";

// The file named by ZENTAVO_AUDIO_SIM or, when that is unset or empty,
// $XDG_STATE_HOME/zentavo/audio-sim.json with XDG_STATE_HOME defaulting to ~/.local/state.
struct MachinePath {
    std::string path;
    bool isDefault = false;  // the default location is filled with the demo machine when missing
};
MachinePath resolveMachinePath();

// Why `machine` does not follow the machine file schema; empty when it does.
std::string validateMachine(const nlohmann::ordered_json& machine);

// Runs `work` on the parsed, valid machine while holding an exclusive flock on the file. When
// `work` returns true the machine is written back before the lock is released. Returns the reason
// the file could not be used (opened, read, parsed, validated or written); empty on success.
std::string withMachine(const MachinePath& where, const std::function<bool(nlohmann::ordered_json&)>& work);

}  // namespace zentavo::sim
