#include "HelperLines.h"

namespace zentavo::client {

Readiness awaitReadiness(ChildProcess& child, Clock::time_point deadline,
                         const std::function<bool(const std::string&)>& handleLine) {
    for (;;) {
        ReadOutcome outcome = ReadOutcome::Done;
        std::optional<std::string> line = child.readErrLine(deadline, outcome);
        if (line) {
            if (!line->empty() && line->back() == '\n') line->pop_back();
            if (handleLine(*line)) return Readiness::Ready;
            continue;
        }
        switch (outcome) {
            case ReadOutcome::TimedOut: return Readiness::TimedOut;
            case ReadOutcome::Cancelled: return Readiness::Cancelled;
            default: return Readiness::Ended;
        }
    }
}

std::string endingText(const std::string& program, const ExitStatus& status, const std::optional<std::string>& line) {
    std::string text = program + " ended with " + status.describe();
    if (line) text += ": " + *line;
    return text;
}

Error errorWithLines(Error::Kind kind, std::string message, const ChildProcess& child) {
    Error error{kind, std::move(message), 0, child.recentErrLines()};
    if (!error.helperLines.empty() && error.message.find(error.helperLines) == std::string::npos) {
        error.message += " (its last lines: " + error.helperLines + ")";
    }
    return error;
}

}  // namespace zentavo::client
