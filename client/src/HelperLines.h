#pragma once
// Reading a helper's standard error line by line, with a time limit while the session starts.

#include <chrono>
#include <optional>
#include <string>

#include "zentavo/client/ChildProcess.h"

namespace zentavo::client {

// The next line without its newline, waiting until `deadline`; absent at the end of the stream
// or at the deadline (then `timedOut` is set).
std::optional<std::string> nextLineBefore(ChildProcess& child, std::chrono::steady_clock::time_point deadline, bool& timedOut);

// Waits for the child to end, killing it if it has not ended `grace` after its streams closed.
ExitStatus waitOrKill(ChildProcess& child, std::chrono::milliseconds grace);

// "<program> ended with exit status 1" and the like, with `line` after it when there is one.
std::string endingText(const std::string& program, const ExitStatus& status, const std::optional<std::string>& line);

}  // namespace zentavo::client
