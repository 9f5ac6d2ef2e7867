/*
 * Feeds a starting child's standard-error lines to a handler until it accepts one, or turns the
 * failed wait into a Readiness.
 */
#include "HelperLines.h"

namespace zentavo::client {

Readiness awaitReadiness(ChildProcess& child, Clock::time_point deadline,
                         const std::function<bool(const std::string&)>& handleLine) {
    for (;;) {
        WaitOutcome outcome = WaitOutcome::Done;
        std::optional<std::string> line = child.readErrLine(deadline, outcome);
        if (line) {
            // A last line cut off by the stream's end may have no newline to remove.
            if (!line->empty() && line->back() == '\n') line->pop_back();
            if (handleLine(*line)) return Readiness::Ready;
            continue;
        }
        switch (outcome) {
            case WaitOutcome::TimedOut: return Readiness::TimedOut;
            case WaitOutcome::Cancelled: return Readiness::Cancelled;
            default: return Readiness::Ended;
        }
    }
}

}  // namespace zentavo::client
