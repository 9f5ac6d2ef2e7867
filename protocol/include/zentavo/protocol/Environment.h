#pragma once
// The environment variables that hosts set for ZentavoMicHelper and that it reads, once, when it
// starts (mic-helper/main/HelperSettings.cpp).

namespace zentavo::protocol {

// A host may name itself (its process ID, in decimal) in this variable of the capture: the
// capture then ends once its parent is no longer that process, even when the host died before
// the capture could look and another process adopted it.
inline constexpr char HOST_PID_VARIABLE[] = "ZENTAVO_HOST_PID";
// Which audio system serves the helper on Linux: "simulated" or "pipewire".
inline constexpr char AUDIO_BACKEND_VARIABLE[] = "ZENTAVO_AUDIO_BACKEND";
// The simulated machine's file; naming one chooses the simulated system.
inline constexpr char AUDIO_SIM_VARIABLE[] = "ZENTAVO_AUDIO_SIM";
// The call log's file: one JSON line per audio hardware operation, whichever backend serves.
inline constexpr char AUDIO_CALL_LOG_VARIABLE[] = "ZENTAVO_AUDIO_SIM_LOG";

}  // namespace zentavo::protocol
