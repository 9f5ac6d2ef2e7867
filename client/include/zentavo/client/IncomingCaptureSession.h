#pragma once
// ZentavoMicHelper's capture-incoming, the way a host must drive it: start it with the processes
// to leave out (and this process named as its host), wait until it has started (or failed), read
// its standard error on a thread of the session's own and hand each line over as a typed event,
// cut the raw stream into 160-sample frames ready to be far-end frames of the echo filter, and
// stop it with SIGTERM.
//
// Threads: a session is used from one thread; stop() may also be called from any other thread,
// and makes a readFrame() that waits there return at once (Error::Kind::Stopped). The event
// callback runs on the reading thread; one that throws loses that call, nothing more.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zentavo/client/Audio.h"
#include "zentavo/client/CancelToken.h"
#include "zentavo/client/HelperLocation.h"
#include "zentavo/client/Clock.h"
#include "zentavo/client/ExitStatus.h"
#include "zentavo/client/Result.h"
#include "zentavo/protocol/CaptureLines.h"

namespace zentavo::client {

// What a line of capture-incoming's standard error says, and its parser (protocol/CaptureLines.h).
using CaptureEvent = protocol::CaptureLine;
using protocol::parseCaptureLine;

struct CaptureOptions {
    std::string helperPath;                             // empty: found as findHelper() finds it
    std::vector<std::int32_t> excludedPids;             // typically the host's own
    bool mute = false;                                  // mute the captured processes while capturing
    std::chrono::milliseconds startTimeout{10000};      // for "started"
    std::chrono::milliseconds frameTimeout{2000};       // for a frame (it comes every 10 ms)
    std::function<void(const CaptureEvent&)> onEvent;   // every line, the start-up lines included
    std::map<std::string, std::string> environment;     // added to the helper's (ZENTAVO_AUDIO_SIM, say)
    CancelToken cancel;                                 // cancelled: the start returns Stopped
};

// How the capture ended: its exit status (0 when stopped), and its error line if it wrote one.
struct CaptureEnding {
    ExitStatus status;
    std::optional<std::string> errorLine;
};

class IncomingCaptureSession {
public:
    // Starts the capture and waits until it reports "started", at most options.startTimeout; a
    // capture that cannot start gives StartFailed with its error line and exit status.
    static Result<IncomingCaptureSession> start(CaptureOptions options);

    IncomingCaptureSession(IncomingCaptureSession&&) noexcept;
    IncomingCaptureSession& operator=(IncomingCaptureSession&&) noexcept;
    // Stops a capture still running: SIGTERM, then after a short grace SIGKILL.
    ~IncomingCaptureSession();

    pid_t pid() const;

    // The lines up to "started": the exclusion count and the tap format.
    const std::vector<CaptureEvent>& startEvents() const;

    // The next 160 samples of the stream, waiting for them until `deadline` (TimedOut then; what
    // came so far is kept for the next call).
    Result<Frame> readFrame(Clock::time_point deadline);
    Result<Frame> readFrame();  // deadline: frameTimeout from now
    // The next frame if it has come already; none if not yet. Never waits.
    Result<std::optional<Frame>> tryReadFrame();

    // Stops the capture with SIGTERM and waits for it to end (killed if it has not after a
    // short grace). From another thread it also ends a readFrame() that waits.
    Result<CaptureEnding> stop();

private:
    struct State;
    explicit IncomingCaptureSession(std::unique_ptr<State> state);
    std::unique_ptr<State> state;
};

}  // namespace zentavo::client
