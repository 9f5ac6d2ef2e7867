#pragma once
// What the sessions share beyond the running helper: reading its standard error while it starts,
// calling the host's callbacks so that one that throws does no harm, the non-blocking form of a
// frame read, and a duration as error messages write it.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "zentavo/client/Audio.h"
#include "ChildProcess.h"
#include "zentavo/client/Result.h"

namespace zentavo::client {

enum class Readiness { Ready, Ended, TimedOut, Cancelled };

// Reads the child's standard-error lines (without their newlines) until `handleLine` says one of
// them is its readiness line, the stream ends, or `deadline` passes.
Readiness awaitReadiness(ChildProcess& child, Clock::time_point deadline,
                         const std::function<bool(const std::string&)>& handleLine);

// A frame read with a deadline of now, as the non-blocking calls give it: a frame, none yet
// (it timed out), or the error.
inline Result<std::optional<Frame>> frameIfReady(Result<Frame> read) {
    if (read) return std::optional<Frame>(*read);
    if (read.error().kind == Error::Kind::TimedOut) return std::optional<Frame>();
    return read.error();
}

// "1500 ms".
inline std::string millisecondsText(std::chrono::milliseconds duration) { return std::to_string(duration.count()) + " ms"; }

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
