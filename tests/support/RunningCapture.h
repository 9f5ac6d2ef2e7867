#pragma once
// A running `ZentavoMicHelper capture-incoming` for the end-to-end tests, on any backend: its
// start lines, then its samples.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "ChildProcess.h"

namespace zentavo::testing {

class RunningCapture {
public:
    // Starts the helper as `options` say (the program, "capture-incoming" and its arguments);
    // a test failure when it cannot start. A capture's reader may go away: broken pipes are
    // ignored from here on.
    explicit RunningCapture(const client::ChildOptions& options);

    std::optional<client::ChildProcess> child;
    std::vector<std::string> lines;  // standard error lines read so far

    // Reads standard error up to and including "started", each line waited for at most `limit`;
    // the lines read.
    std::vector<std::string> startLines(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Whether "started" came, however long it took.
    bool waitStarted();
    // The next `count` samples, or nothing when they do not come within `limit`.
    std::optional<std::vector<float>> readSamplesWithin(std::size_t count, std::chrono::milliseconds limit);
    // The next `count` samples (a test failure when the stream ends first).
    std::vector<float> readSamples(std::size_t count);
    // Standard error from here to its end.
    std::string remainingErr();
};

}  // namespace zentavo::testing
