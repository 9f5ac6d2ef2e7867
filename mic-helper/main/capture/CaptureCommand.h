#pragma once
// "capture-incoming <pid list> [mute]": streams what every other process plays as mono 16 kHz
// floats on standard output until SIGTERM, SIGINT or the loss of the parent process ends it.

#include <sys/types.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "ZentavoMicHelper.h"

namespace zentavo::mic {

inline constexpr int WATCHDOG_INTERVAL_SECONDS = 2;

// The comma-separated process IDs, in order, duplicates kept. Empty pieces and pieces that are not
// wholly an optionally signed decimal integer in the 32-bit range are dropped.
std::vector<std::int32_t> parsePidList(std::string_view text);

// Muting is asked for exactly when arguments[3] is "mute".
bool muteRequested(const Arguments& arguments);

// The process the capture belongs to: the host that protocol::HOST_PID_VARIABLE names (`named`,
// when it is a whole decimal number of 1 or more in the process-ID range), else `parent`, the
// parent the capture finds when it starts.
struct HostWatch {
    pid_t host = 0;
    bool named = false;  // the host named itself
};
HostWatch startingParent(const char* named, pid_t parent);

// Whether the capture's host is gone, given the capture's parent now: its parent is no longer the
// host. An orphan is adopted by process 1 or by a subreaper, so a parent of 1 counts as gone too,
// unless the host named itself as process 1 (the first process of a container, say).
bool hostGone(const HostWatch& watch, pid_t parent);

// Returns only on failure (the exit status); once capturing, it ends the process itself. The host
// is the one `settings` name, else the parent.
int runCaptureCommand(const Arguments& arguments, const HelperSettings& settings);

}  // namespace zentavo::mic
