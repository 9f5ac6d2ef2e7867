#pragma once
// One stream through ZentavoAecHelper, the way a host must drive it: wait for "started", hand
// over each 10 ms as a far-end frame and then the near-end frame of the same 10 ms, read one
// cleaned frame per near-end frame, keep draining the helper's standard error (on a thread of
// the session's own, which hands the statistics lines over as values), and end with the end
// packet.
//
// Threads: a session is used from one thread; stop() may also be called from any other thread,
// and makes a call that waits there return at once (Error::Kind::Stopped). The callbacks run on
// the session's draining thread; one that throws loses that call, nothing more.
//
// Waits: every call that waits has a deadline (FilterOptions::replyTimeout unless given), and
// the session never holds more than MAX_FRAMES_IN_FLIGHT near-end frames whose cleaned frames
// have not been received: past that the helper's pipes could fill in both directions, so
// sendNearEnd() refuses (Misuse) until cleaned frames are received.
//
// Steps: process() returns the cleaned frame of its own near-end frame, never another's. One
// that times out leaves its frame in flight; the next process() recognises that late frame when
// it comes and drops it (counted in lateFramesDropped()). When late frames fill the frames in
// flight (a helper that has stopped answering), process() gives LostStep, and so does every
// later call but end(): the session must be restarted.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "zentavo/client/Audio.h"
#include "zentavo/client/CancelToken.h"
#include "zentavo/client/HelperLocation.h"
#include "zentavo/client/Clock.h"
#include "zentavo/client/ExitStatus.h"
#include "zentavo/client/Result.h"
#include "zentavo/protocol/FilterCommandLine.h"
#include "zentavo/protocol/FilterLines.h"

namespace zentavo::client {

// One statistics line of the helper (every 500th near-end frame, that is every 5 s of audio), and
// its parser (protocol/FilterLines.h).
using protocol::FilterStatistics;
using protocol::parseStatisticsLine;

inline constexpr std::size_t MAX_FRAMES_IN_FLIGHT = 32;

using protocol::MAX_CAPTURE_DELAY_MS;

struct FilterOptions {
    std::string helperPath;                                     // empty: found as findHelper() finds it
    std::optional<int> delayMs;                                 // --delay-ms; absent: the helper's 80
    // The helper's tuning (protocol::PROFILE_VARIABLE and protocol::CAPTURE_DELAY_VARIABLE; they
    // override `environment`): a profile word, and 0 to MAX_CAPTURE_DELAY_MS ms of capture
    // alignment; absent: the helper's default and none. Other values are refused as misuse.
    std::optional<std::string> profile;
    std::optional<int> captureDelayMs;
    std::chrono::milliseconds startTimeout{10000};              // for "started"
    std::chrono::milliseconds replyTimeout{2000};               // for a cleaned frame, and for the end
    std::map<std::string, std::string> environment;             // added to the helper's
    CancelToken cancel;                                         // cancelled: the start returns Stopped
    std::function<void(const FilterStatistics&)> onStatistics;  // each statistics line
    std::function<void(const std::string&)> onDiagnostic;       // any other line (the library's own)
};

// How the helper ended: its exit status, and its error line if it wrote one.
struct FilterEnding {
    ExitStatus status;
    std::optional<std::string> errorLine;  // "error: invalid packet or processing failure"
};

class EchoFilterSession {
public:
    // Starts the helper and waits for its readiness line, at most options.startTimeout.
    static Result<EchoFilterSession> start(FilterOptions options);

    EchoFilterSession(EchoFilterSession&&) noexcept;
    EchoFilterSession& operator=(EchoFilterSession&&) noexcept;
    // Ends a helper still running: the end packet, then after a short grace SIGKILL. Never waits
    // longer than that.
    ~EchoFilterSession();

    pid_t pid() const;

    // One far-end frame (what the computer plays), FRAME_SAMPLES samples.
    Result<> sendFarEnd(std::span<const float> frame);
    // One near-end frame (what the microphone hears); its cleaned frame comes from receiveCleaned().
    Result<> sendNearEnd(std::span<const float> frame);
    // The cleaned frame of the oldest near-end frame not yet received, waiting for it until
    // `deadline` (TimedOut then; the frame can still be received later).
    Result<Frame> receiveCleaned(Clock::time_point deadline);
    Result<Frame> receiveCleaned();  // deadline: replyTimeout from now
    // The cleaned frame if it has come already; none if not yet. Never waits.
    Result<std::optional<Frame>> tryReceiveCleaned();
    // The three in order, for a host that handles one 10 ms step at a time: the cleaned frame of
    // this nearEnd, late frames of earlier steps dropped on the way (within the same deadline).
    Result<Frame> process(std::span<const float> farEnd, std::span<const float> nearEnd);
    // Near-end frames sent whose cleaned frames have not been received. From any thread.
    std::size_t framesInFlight() const;
    // Cleaned frames of earlier steps that process() dropped when they came late. From any thread.
    std::uint64_t lateFramesDropped() const;
    // The helper's latest statistics line (none before the first, after 5 s of audio), and how
    // many have come. From any thread.
    std::optional<FilterStatistics> lastStatistics() const;
    std::uint64_t statisticsLines() const;

    // Sends the end packet (unless the helper has already ended) and waits for the helper to end,
    // at most replyTimeout (then it is killed). After a stop() (before or during the wait) it gives
    // the helper a short grace, kills it if it has not ended, and returns Stopped; a later end()
    // gives the ending.
    Result<FilterEnding> end();
    // From any thread: ends the helper at once (SIGTERM, then SIGKILL after a short grace when
    // the session ends it); a call waiting on another thread returns Stopped.
    void stop();

private:
    struct State;
    explicit EchoFilterSession(std::unique_ptr<State> state);
    std::unique_ptr<State> state;
};

}  // namespace zentavo::client
