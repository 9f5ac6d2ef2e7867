#pragma once
// The environment variables that hosts set for ZentavoMicHelper and that it reads, once, when it
// starts (mic-helper/main/front-end/HelperSettings.cpp).

#include <string_view>

namespace zentavo::protocol {

// A host may name itself (its process ID, in decimal) in this variable of the capture: the
// capture then ends once its parent is no longer that process, even when the host died before
// the capture could look and another process adopted it.
inline constexpr char HOST_PID_VARIABLE[] = "ZENTAVO_HOST_PID";
// Which audio system serves the helper on Linux: SIMULATED_BACKEND or PIPEWIRE_BACKEND.
inline constexpr char AUDIO_BACKEND_VARIABLE[] = "ZENTAVO_AUDIO_BACKEND";
inline constexpr std::string_view SIMULATED_BACKEND = "simulated";
inline constexpr std::string_view PIPEWIRE_BACKEND = "pipewire";
// The simulated machine's file; naming one chooses the simulated system.
inline constexpr char AUDIO_SIM_VARIABLE[] = "ZENTAVO_AUDIO_SIM";
// The call log's file: one JSON line per audio hardware operation, whichever backend serves.
inline constexpr char AUDIO_CALL_LOG_VARIABLE[] = "ZENTAVO_AUDIO_SIM_LOG";
// On PipeWire, the cycle in milliseconds that the capture asks the graph for, for output in steps
// that short: whole numbers from CAPTURE_LATENCY_MIN_MS to CAPTURE_LATENCY_MAX_MS. Unset, the
// capture takes the graph's cycle as it is (a shorter one wakes the server and every player as
// often too).
inline constexpr char CAPTURE_LATENCY_VARIABLE[] = "ZENTAVO_CAPTURE_LATENCY_MS";
inline constexpr int CAPTURE_LATENCY_MIN_MS = 1;
inline constexpr int CAPTURE_LATENCY_MAX_MS = 1000;
// "1" makes the capture write clock lines (clockLine in CaptureLines.h) on standard error; any
// other value, or none, leaves its standard streams as they are without it.
inline constexpr char CAPTURE_CLOCK_VARIABLE[] = "ZENTAVO_CAPTURE_CLOCK";
// The most audio, in milliseconds, that the capture holds for a host that does not read (in the
// pipe and in the capture together); past it the oldest is dropped and reported. A whole number,
// taken into CAPTURE_BACKLOG_MIN_MS to CAPTURE_BACKLOG_MAX_MS; anything that is not one leaves
// the default.
inline constexpr char CAPTURE_BACKLOG_VARIABLE[] = "ZENTAVO_CAPTURE_BACKLOG_MS";
inline constexpr int CAPTURE_BACKLOG_DEFAULT_MS = 2000;
inline constexpr int CAPTURE_BACKLOG_MIN_MS = 100;
inline constexpr int CAPTURE_BACKLOG_MAX_MS = 10000;

}  // namespace zentavo::protocol
