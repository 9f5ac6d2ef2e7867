#include "HelperLines.h"

#include <signal.h>

namespace zentavo::client {

namespace {

// The next line without its newline, waiting until `deadline`; absent at the end of the stream
// or at the deadline (then `timedOut` is set).
std::optional<std::string> nextLineBefore(ChildProcess& child, std::chrono::steady_clock::time_point deadline, bool& timedOut) {
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    std::optional<std::string> line = child.readErrLine(std::max(remaining, std::chrono::milliseconds(0)));
    timedOut = !line && std::chrono::steady_clock::now() >= deadline;
    if (line && !line->empty() && line->back() == '\n') line->pop_back();
    return line;
}

}  // namespace

Readiness awaitReadiness(ChildProcess& child, std::chrono::steady_clock::time_point deadline,
                         const std::function<bool(const std::string&)>& handleLine) {
    for (;;) {
        bool timedOut = false;
        const std::optional<std::string> line = nextLineBefore(child, deadline, timedOut);
        if (line) {
            if (handleLine(*line)) return Readiness::Ready;
            continue;
        }
        if (!timedOut) return Readiness::Ended;
        child.signal(SIGKILL);
        return Readiness::TimedOut;
    }
}

ExitStatus waitOrKill(ChildProcess& child, std::chrono::milliseconds grace) {
    if (const std::optional<ExitStatus> status = child.waitFor(grace)) return *status;
    child.signal(SIGKILL);
    return child.wait();
}

std::string endingText(const std::string& program, const ExitStatus& status, const std::optional<std::string>& line) {
    std::string text = program + " ended with " + status.describe();
    if (line) text += ": " + *line;
    return text;
}

}  // namespace zentavo::client
