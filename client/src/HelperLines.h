#pragma once
// Reading a helper's standard error line by line while a session starts, and the texts of the
// errors a session gives.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "zentavo/client/ChildProcess.h"
#include "zentavo/client/Result.h"

namespace zentavo::client {

enum class Readiness { Ready, Ended, TimedOut, Cancelled };

// Reads the child's standard-error lines (without their newlines) until `handleLine` says one of
// them is its readiness line, the stream ends, or `deadline` passes.
Readiness awaitReadiness(ChildProcess& child, Clock::time_point deadline,
                         const std::function<bool(const std::string&)>& handleLine);

// "<program> ended with exit status 1" and the like, with `line` after it when there is one.
std::string endingText(const std::string& program, const ExitStatus& status, const std::optional<std::string>& line);

// An error of `kind` with the child's last standard-error lines attached.
Error errorWithLines(Error::Kind kind, std::string message, const ChildProcess& child);

// Calls `callback` with `argument`, keeping an exception it throws from the session's thread:
// a callback that throws loses that one call, nothing more.
template <typename Callback, typename Argument>
void callSafely(const Callback& callback, const Argument& argument) {
    if (!callback) return;
    try {
        callback(argument);
    } catch (...) {
    }
}

}  // namespace zentavo::client
