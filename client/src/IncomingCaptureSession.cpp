#include "zentavo/client/IncomingCaptureSession.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "CaptureClock.h"
#include "HelperLines.h"
#include "RunningHelper.h"
#include "zentavo/client/HelperLocation.h"
#include "zentavo/protocol/DeviceReplies.h"

namespace zentavo::client {

namespace {

// How long a capture asked to stop may take to end before it is killed.
constexpr std::chrono::milliseconds STOP_GRACE{1000};
// How long a frame read waits, at most, for the lines the capture wrote before that frame.
constexpr std::chrono::milliseconds LINES_CATCH_UP{100};

std::string pidList(const std::vector<std::int32_t>& pids) {
    std::string text;
    for (const std::int32_t pid : pids) {
        if (!text.empty()) text += ',';
        text += std::to_string(pid);
    }
    return text;
}

}  // namespace

struct IncomingCaptureSession::State {
    State(CaptureOptions options, ChildProcess child)
        : options(std::move(options)), helper(std::string(MIC_HELPER_NAME) + " capture-incoming", std::move(child)) {}

    CaptureOptions options;
    RunningHelper helper;
    std::vector<CaptureEvent> startEvents;
    Frame incoming{};               // the frame being read
    std::size_t incomingBytes = 0;  // how much of it has come
    // stop() may come from another thread while a frame is read here: it waits for the read
    // (which it has woken) before it ends the capture.
    std::mutex use;
    std::optional<CaptureEnding> ending;
    CaptureClock clock;
    std::atomic<std::uint64_t> framesRead{0};  // counts() reads it from any thread
    mutable std::mutex countsMutex;  // the draining thread counts the events
    CaptureCounts tally;

    void handle(const CaptureEvent& event) {
        {
            std::lock_guard lock(countsMutex);
            switch (event.kind) {
                case CaptureEvent::Kind::Dropped:
                    ++tally.drops;
                    tally.droppedSeconds += event.seconds;
                    break;
                case CaptureEvent::Kind::DeviceRebuilt: ++tally.rebuilds; break;
                case CaptureEvent::Kind::Clock: ++tally.clockLines; break;
                default: break;
            }
        }
        if (event.kind == CaptureEvent::Kind::Clock) clock.note(event.sample, event.nanoseconds);
        callSafely(options.onEvent, event);
    }

    const CaptureEnding& finish() {
        if (!ending) {
            const ExitStatus status = helper.finish(SIGTERM, STOP_GRACE);
            ending = CaptureEnding{status, helper.errorLine()};
        }
        return *ending;
    }
};

Result<IncomingCaptureSession> IncomingCaptureSession::start(CaptureOptions options) {
    if (options.backlogMs && (*options.backlogMs < MIN_CAPTURE_BACKLOG_MS || *options.backlogMs > MAX_CAPTURE_BACKLOG_MS)) {
        return Error{Error::Kind::Misuse,
                     "a capture backlog of " + std::to_string(*options.backlogMs) + " ms (" +
                         std::to_string(MIN_CAPTURE_BACKLOG_MS) + " to " + std::to_string(MAX_CAPTURE_BACKLOG_MS) + ")",
                     0, {}};
    }
    const Result<std::string> path = findHelper(MIC_HELPER_NAME, options.helperPath);
    if (!path) return path.error();
    ChildOptions childOptions = ChildOptions::command({*path, std::string(protocol::CAPTURE_COMMAND), pidList(options.excludedPids)});
    if (options.mute) childOptions.arguments.emplace_back(protocol::MUTE_ARGUMENT);
    childOptions.environment = options.environment;
    // This process is the capture's host: named, the capture ends once this process is gone, even
    // if it died before the capture could look at its parent.
    childOptions.environment.try_emplace(protocol::HOST_PID_VARIABLE, std::to_string(::getpid()));
    // The options say it, whatever `environment` says: a session without frame times reads no
    // clock lines, and one with them must get them.
    if (options.frameTimes) childOptions.environment[protocol::CAPTURE_CLOCK_VARIABLE] = "1";
    else childOptions.environment.erase(protocol::CAPTURE_CLOCK_VARIABLE);
    if (options.backlogMs) childOptions.environment[protocol::CAPTURE_BACKLOG_VARIABLE] = std::to_string(*options.backlogMs);
    childOptions.closeStdin = true;
    childOptions.ownProcessGroup = true;
    if (const std::optional<std::string> misuse = spawnMisuse(childOptions)) return Error{Error::Kind::Misuse, *misuse, 0, {}};
    if (options.cancel.cancelled()) return Error{Error::Kind::Stopped, std::string(MIC_HELPER_NAME) + ": the start was cancelled", 0, {}};
    std::string problem;
    std::optional<ChildProcess> child = ChildProcess::start(childOptions, problem);
    if (!child) return Error{Error::Kind::StartFailed, problem, 0, {}};

    auto state = std::make_unique<State>(std::move(options), std::move(*child));
    // The token ends the wait for "started", and only that: a started capture has stop(). It is
    // asked to end as stop() asks it, so that players it muted are heard again.
    std::optional<CancelToken::Subscription> cancelling(
        state->options.cancel.subscribe([running = state.get()] { running->helper.requestStop(SIGTERM); }));
    const Readiness readiness =
        state->helper.awaitReady(Clock::now() + state->options.startTimeout, [&](const std::string& line) {
            const CaptureEvent event = parseCaptureLine(line);
            state->handle(event);
            if (event.kind == CaptureEvent::Kind::Started) return true;
            state->startEvents.push_back(event);
            return false;
        });
    cancelling.reset();
    if (readiness != Readiness::Ready) {
        if (readiness == Readiness::Cancelled) {
            state->finish();
            return state->helper.error(Error::Kind::Stopped, "the start was cancelled");
        }
        if (readiness == Readiness::TimedOut) {
            state->helper.finish(SIGKILL, std::chrono::milliseconds(0));
            return state->helper.error(Error::Kind::StartFailed,
                                       "did not start within " + millisecondsText(state->options.startTimeout));
        }
        state->finish();
        return state->helper.endingError(Error::Kind::StartFailed, "its standard error closed before \"started\"");
    }
    State* running = state.get();
    state->helper.startDraining([running](const std::string& line) { running->handle(parseCaptureLine(line)); });
    return IncomingCaptureSession(std::move(state));
}

IncomingCaptureSession::IncomingCaptureSession(std::unique_ptr<State> state) : state(std::move(state)) {}
IncomingCaptureSession::IncomingCaptureSession(IncomingCaptureSession&&) noexcept = default;
IncomingCaptureSession& IncomingCaptureSession::operator=(IncomingCaptureSession&&) noexcept = default;

IncomingCaptureSession::~IncomingCaptureSession() {
    if (state && !state->ending) stop();
}

pid_t IncomingCaptureSession::pid() const { return state->helper.pid(); }

const std::vector<CaptureEvent>& IncomingCaptureSession::startEvents() const { return state->startEvents; }

Result<Frame> IncomingCaptureSession::readFrame(Clock::time_point deadline) {
    Result<CaptureFrame> read = readTimedFrame(deadline);
    if (!read) return read.error();
    return read->samples;
}

Result<CaptureFrame> IncomingCaptureSession::readTimedFrame(Clock::time_point deadline) {
    std::lock_guard lock(state->use);
    if (state->ending || state->helper.stopRequested()) {
        return Error{Error::Kind::Stopped, "the capture has been stopped", 0, {}};
    }
    ChildProcess& child = state->helper.child();
    const WaitOutcome read =
        child.readExactly(child.stdoutFd(), state->incoming.data(), sizeof state->incoming, state->incomingBytes, deadline);
    switch (read) {
        case WaitOutcome::Done: {
            state->incomingBytes = 0;
            CaptureFrame frame{state->incoming, state->framesRead.load() * FRAME_SAMPLES, std::nullopt};
            ++state->framesRead;
            if (state->options.frameTimes) {
                // A clock line written before this frame (after a drop, say) is read first.
                state->helper.awaitLinesHandled(Clock::now() + LINES_CATCH_UP);
                frame.nanoseconds = state->clock.timeOf(frame.firstSample);
            }
            return frame;
        }
        case WaitOutcome::TimedOut:
            return state->helper.error(Error::Kind::TimedOut, "no frame came in time");
        case WaitOutcome::Cancelled:
            return state->helper.error(Error::Kind::Stopped, "the capture was stopped");
        case WaitOutcome::Ended:
            break;
    }
    state->finish();
    return state->helper.endingError(Error::Kind::HelperFailed, "its output ended");
}

Result<Frame> IncomingCaptureSession::readFrame() { return readFrame(Clock::now() + state->options.frameTimeout); }

Result<std::optional<Frame>> IncomingCaptureSession::tryReadFrame() { return frameIfReady(readFrame(Clock::now())); }

Result<CaptureFrame> IncomingCaptureSession::readTimedFrame() { return readTimedFrame(Clock::now() + state->options.frameTimeout); }

Result<std::optional<CaptureFrame>> IncomingCaptureSession::tryReadTimedFrame() {
    Result<CaptureFrame> read = readTimedFrame(Clock::now());
    if (read) return std::optional<CaptureFrame>(*read);
    if (read.error().kind == Error::Kind::TimedOut) return std::optional<CaptureFrame>();
    return read.error();
}

CaptureCounts IncomingCaptureSession::counts() const {
    std::lock_guard lock(state->countsMutex);
    CaptureCounts counts = state->tally;
    counts.framesRead = state->framesRead;
    return counts;
}

Result<CaptureEnding> IncomingCaptureSession::stop() {
    // Wakes a read that waits on another thread, and asks the capture to end.
    state->helper.requestStop(SIGTERM);
    std::lock_guard lock(state->use);
    return state->finish();
}

}  // namespace zentavo::client
