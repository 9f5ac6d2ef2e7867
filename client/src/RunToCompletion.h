#pragma once
// Running a program to its end with its input given and its output collected, as the device
// commands and the tools run one.

#include <chrono>
#include <cstddef>
#include <string>

#include "ChildProcess.h"
#include "zentavo/client/CancelToken.h"

namespace zentavo::client {

struct CompletedRun {
    std::string out;
    std::string err;  // its last MAX_KEPT_ERR_BYTES bytes
    ExitStatus status;
    bool outOverflowed = false;  // standard output passed its limit: the child was killed
    bool timedOut = false;       // the time limit passed: the child was killed
    bool cancelled = false;      // the token was cancelled: the child was killed
};

inline constexpr std::size_t MAX_KEPT_ERR_BYTES = 64 * 1024;

// Runs the child to its end: feeds `input` to its standard input (then closes it) while collecting
// both output streams. Stops feeding when the child stops reading. A child still running after
// `limit`, or writing more than `maxOutput` bytes to standard output, is killed, and so is one
// whose `cancel` token is cancelled (within a tenth of a second).
CompletedRun runToCompletion(const ChildOptions& options, const std::string& input,
                             std::chrono::milliseconds limit = std::chrono::seconds(60),
                             std::size_t maxOutput = std::size_t{64} << 20, const CancelToken& cancel = CancelToken());

}  // namespace zentavo::client
