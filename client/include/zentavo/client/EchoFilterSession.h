#pragma once
// One stream through ZentavoAecHelper, the way a host must drive it: wait for "started", hand
// over each 10 ms as a far-end frame and then the near-end frame of the same 10 ms, read one
// cleaned frame per near-end frame, keep draining the helper's standard error (on a thread of
// the session's own, which hands the statistics lines over as values), and end with the end
// packet. A session is used from one thread; its callbacks run on the draining thread.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zentavo/client/Audio.h"
#include "zentavo/client/ChildProcess.h"
#include "zentavo/client/Result.h"
#include "zentavo/protocol/FilterLines.h"

namespace zentavo::client {

// One statistics line of the helper (every 500th near-end frame, that is every 5 s of audio), and
// its parser (protocol/FilterLines.h).
using protocol::FilterStatistics;
using protocol::parseStatisticsLine;

struct FilterOptions {
    std::string helperPath;                                    // the ZentavoAecHelper to run
    std::optional<int> delayMs;                                // --delay-ms; absent: the helper's 80
    std::chrono::milliseconds startTimeout{10000};             // for "started"
    std::function<void(const FilterStatistics&)> onStatistics;  // each statistics line
    std::function<void(const std::string&)> onDiagnostic;      // any other line (the library's own)
};

// How the helper ended: its exit status, and its error line if it wrote one.
struct FilterEnding {
    ExitStatus status;
    std::optional<std::string> errorLine;  // "error: invalid packet or processing failure"
};

class EchoFilterSession {
public:
    // Starts the helper and waits for its readiness line.
    static Result<EchoFilterSession> start(FilterOptions options);

    EchoFilterSession(EchoFilterSession&&) noexcept;
    EchoFilterSession& operator=(EchoFilterSession&&) noexcept;
    ~EchoFilterSession();  // ends a helper still running (killed if it does not end at once)

    // One far-end frame (what the computer plays), FRAME_SAMPLES samples.
    Result<> sendFarEnd(std::span<const float> frame);
    // One near-end frame (what the microphone hears); its cleaned frame comes from receiveCleaned().
    Result<> sendNearEnd(std::span<const float> frame);
    // The cleaned frame of the oldest near-end frame not yet received; waits for it.
    Result<Frame> receiveCleaned();
    // The three in order, for a host that handles one 10 ms step at a time.
    Result<Frame> process(std::span<const float> farEnd, std::span<const float> nearEnd);

    // Sends the end packet (unless the helper has already ended) and waits for the helper to end.
    Result<FilterEnding> end();

private:
    struct State;
    explicit EchoFilterSession(std::unique_ptr<State> state);
    std::unique_ptr<State> state;
};

}  // namespace zentavo::client
