#pragma once
// ZentavoMicHelper's capture-incoming, the way a host must drive it: start it with the processes
// to leave out (and this process named as its host), wait until it has started (or failed), read
// its standard error on a thread of the session's own and hand each line over as a typed event,
// cut the raw stream into 160-sample frames ready to be far-end frames of the echo filter, and
// stop it with SIGTERM.
//
// Frame times: with CaptureOptions::frameTimes the capture writes clock lines (which output
// sample was captured when, on the system's monotonic clock) and every frame read carries the
// time of its first sample, the newest clock line counted on at 16000 Hz; a line after a drop,
// a gap or a rebuild starts the count anew. A frame is handed over once the lines the capture
// wrote before it have been read (a few milliseconds at most), so that its time is not that of
// the stream before a drop.
//
// Latency: the capture holds at most CaptureOptions::backlogMs of audio for a host that does not
// read (the capture's own default, 2 s, when not given); past it the oldest is dropped and one
// Dropped event says how much, so a host that stalls gets at most that much old audio.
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

// What a line of capture-incoming's standard error says, and its parser (protocol/CaptureLines.h):
// besides the start-up lines, Dropped (how many seconds of audio went), DeviceRebuilt (over
// which output, why) and Clock (an output sample and its monotonic time) are kinds of their own.
using CaptureEvent = protocol::CaptureLine;
using protocol::parseCaptureLine;

// The most audio a host may let the capture hold for it, and the least.
inline constexpr int MIN_CAPTURE_BACKLOG_MS = protocol::CAPTURE_BACKLOG_MIN_MS;
inline constexpr int MAX_CAPTURE_BACKLOG_MS = protocol::CAPTURE_BACKLOG_MAX_MS;

// A frame of the stream with its place and, with frame times, its time.
struct CaptureFrame {
    Frame samples{};
    std::uint64_t firstSample = 0;            // of the stream, counted from 0
    std::optional<std::uint64_t> nanoseconds;  // its first sample's capture time; none without frame times (or before any clock line)
};

// What the capture has reported so far.
struct CaptureCounts {
    std::uint64_t framesRead = 0;
    std::uint64_t drops = 0;            // Dropped events
    double droppedSeconds = 0.0;        // the audio they said went
    std::uint64_t rebuilds = 0;         // DeviceRebuilt events
    std::uint64_t clockLines = 0;
};

struct CaptureOptions {
    std::string helperPath;                             // empty: found as findHelper() finds it
    std::vector<std::int32_t> excludedPids;             // typically the host's own
    bool mute = false;                                  // mute the captured processes while capturing
    std::chrono::milliseconds startTimeout{10000};      // for "started"
    std::chrono::milliseconds frameTimeout{2000};       // for a frame (it comes every 10 ms)
    bool frameTimes = false;                            // clock lines, and every frame's time (ZENTAVO_CAPTURE_CLOCK=1)
    // The most audio the capture holds for a host that does not read (ZENTAVO_CAPTURE_BACKLOG_MS),
    // MIN_CAPTURE_BACKLOG_MS to MAX_CAPTURE_BACKLOG_MS; others are refused as misuse. Absent: 2000.
    std::optional<int> backlogMs;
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
    // The same, each frame with its place in the stream and its time.
    Result<CaptureFrame> readTimedFrame(Clock::time_point deadline);
    Result<CaptureFrame> readTimedFrame();
    Result<std::optional<CaptureFrame>> tryReadTimedFrame();

    // From any thread.
    CaptureCounts counts() const;

    // Stops the capture with SIGTERM and waits for it to end (killed if it has not after a
    // short grace). From another thread it also ends a readFrame() that waits.
    Result<CaptureEnding> stop();

private:
    struct State;
    explicit IncomingCaptureSession(std::unique_ptr<State> state);
    std::unique_ptr<State> state;
};

}  // namespace zentavo::client
