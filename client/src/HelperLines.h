#pragma once
// Reading a helper's standard error line by line, with a time limit while the session starts.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "zentavo/client/ChildProcess.h"

namespace zentavo::client {

enum class Readiness { Ready, Ended, TimedOut };

// Reads the child's standard-error lines until `handleLine` says one of them is its readiness line,
// the stream ends, or `deadline` passes (then the child is killed).
Readiness awaitReadiness(ChildProcess& child, std::chrono::steady_clock::time_point deadline,
                         const std::function<bool(const std::string&)>& handleLine);

// Waits for the child to end, killing it if it has not ended `grace` after its streams closed.
ExitStatus waitOrKill(ChildProcess& child, std::chrono::milliseconds grace);

// "<program> ended with exit status 1" and the like, with `line` after it when there is one.
std::string endingText(const std::string& program, const ExitStatus& status, const std::optional<std::string>& line);

}  // namespace zentavo::client
