#pragma once
// Reading a helper's standard error line by line while a session starts, and calling the host's
// callbacks so that one that throws does no harm.

#include <chrono>
#include <functional>
#include <string>

#include "zentavo/client/ChildProcess.h"

namespace zentavo::client {

enum class Readiness { Ready, Ended, TimedOut, Cancelled };

// Reads the child's standard-error lines (without their newlines) until `handleLine` says one of
// them is its readiness line, the stream ends, or `deadline` passes.
Readiness awaitReadiness(ChildProcess& child, Clock::time_point deadline,
                         const std::function<bool(const std::string&)>& handleLine);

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
