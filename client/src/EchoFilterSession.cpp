#include "zentavo/client/EchoFilterSession.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "HelperLines.h"
#include "RunningHelper.h"
#include "zentavo/client/HelperLocation.h"
#include "zentavo/protocol/FilterCommandLine.h"
#include "zentavo/protocol/Packet.h"

namespace zentavo::client {

namespace {

// How long the destructor lets a helper that got the end packet take before it is killed.
constexpr std::chrono::milliseconds DESTRUCTOR_GRACE{300};
// How long a helper whose streams ended is given to end by itself, so that its own exit status
// and error line are what is reported (it closes them as it exits), not the library's kill.
constexpr std::chrono::milliseconds FAILURE_GRACE{500};

std::string frameSizeText(std::size_t size) {
    return "a frame holds " + std::to_string(FRAME_SAMPLES) + " samples, not " + std::to_string(size);
}

}  // namespace

struct EchoFilterSession::State {
    State(FilterOptions options, ChildProcess child) : options(std::move(options)), helper(AEC_HELPER_NAME, std::move(child)) {}

    FilterOptions options;
    RunningHelper helper;
    // Steps are counted by their near-end frames: sent so far, and cleaned frames received so far
    // (the next to come is that of step `received`).
    // Atomic: the counts may be read from any thread.
    std::atomic<std::uint64_t> sent{0};
    std::atomic<std::uint64_t> received{0};
    std::atomic<std::uint64_t> lateDropped{0};
    bool lost = false;  // too many late frames: which step a frame is of is no longer sure
    mutable std::mutex statisticsMutex;  // the draining thread writes the statistics
    std::optional<FilterStatistics> latestStatistics;
    std::uint64_t statisticsCount = 0;
    protocol::Packet incoming{};   // the output packet being read
    // Kept between calls, so a receive that timed out partway through a packet goes on from this
    // offset.
    std::size_t incomingBytes = 0;  // how much of it has come
    std::optional<FilterEnding> ending;

    // Only the first call ends the helper. Later calls ignore their arguments and give the stored
    // ending, so every failure path may call this freely.
    FilterEnding finish(int signal, std::chrono::milliseconds grace, bool stopCutsGrace = false) {
        if (!ending) {
            const ExitStatus status = helper.finish(signal, grace, stopCutsGrace);
            ending = FilterEnding{status, helper.errorLine()};
        }
        return *ending;
    }

    // A stream of the helper's ended (`cause` says which): the helper is ended and the failure given.
    Error failed(const std::string& cause) {
        finish(0, FAILURE_GRACE);
        return helper.endingError(Error::Kind::HelperFailed, cause);
    }

    // Turns an unfinished wait into an error. Cancelled and TimedOut leave `ending` unset, so a
    // receive may be tried again after a timeout; any other outcome ends the helper through
    // failed().
    Error waitEnded(WaitOutcome outcome, const std::string& what, const std::string& cause) {
        switch (outcome) {
            case WaitOutcome::Cancelled: return helper.error(Error::Kind::Stopped, "the session was stopped");
            case WaitOutcome::TimedOut: return helper.error(Error::Kind::TimedOut, what);
            default: return failed(cause);
        }
    }

    std::size_t awaiting() const { return static_cast<std::size_t>(sent.load() - received.load()); }

    Error lostStep() const {
        return helper.error(Error::Kind::LostStep,
                            "the session lost its step (" + std::to_string(awaiting()) +
                                " cleaned frames are late): end it and start a new one");
    }

    Result<> send(protocol::PacketKind kind, std::span<const float> frame) {
        if (lost) return lostStep();
        if (frame.size() != FRAME_SAMPLES) return Error{Error::Kind::Misuse, frameSizeText(frame.size()), 0, {}};
        if (ending) return Error{Error::Kind::Misuse, "the stream has ended", 0, {}};
        protocol::Packet packet{protocol::makeHeader(kind), {}};
        std::memcpy(packet.frame.data(), frame.data(), protocol::FRAME_BYTES);
        const WaitOutcome written =
            helper.child().writeAll(&packet, sizeof packet, Clock::now() + options.replyTimeout);
        if (written == WaitOutcome::Done) return {};
        return waitEnded(written, "it took no frame within " + millisecondsText(options.replyTimeout),
                         "it stopped reading frames");
    }
};

Result<EchoFilterSession> EchoFilterSession::start(FilterOptions options) {
    if (options.profile && !protocol::isProfileName(*options.profile)) {
        return Error{Error::Kind::Misuse, "no filter profile \"" + *options.profile + "\" (default or duplex)", 0, {}};
    }
    if (options.captureDelayMs && (*options.captureDelayMs < 0 || *options.captureDelayMs > MAX_CAPTURE_DELAY_MS)) {
        return Error{Error::Kind::Misuse,
                     "capture alignment of " + std::to_string(*options.captureDelayMs) + " ms (0 to " +
                         std::to_string(MAX_CAPTURE_DELAY_MS) + ")",
                     0, {}};
    }
    const Result<std::string> path = findHelper(AEC_HELPER_NAME, options.helperPath);
    if (!path) return path.error();
    ChildOptions childOptions = ChildOptions::command({*path});
    if (options.delayMs) childOptions.arguments.insert(childOptions.arguments.end(), {std::string(protocol::DELAY_OPTION), std::to_string(*options.delayMs)});
    childOptions.environment = options.environment;
    childOptions.ownProcessGroup = true;
    if (options.profile) childOptions.environment[protocol::PROFILE_VARIABLE] = *options.profile;
    if (options.captureDelayMs) childOptions.environment[protocol::CAPTURE_DELAY_VARIABLE] = std::to_string(*options.captureDelayMs);
    if (const std::optional<std::string> misuse = spawnMisuse(childOptions)) return Error{Error::Kind::Misuse, *misuse, 0, {}};
    if (options.cancel.cancelled()) return Error{Error::Kind::Stopped, std::string(AEC_HELPER_NAME) + ": the start was cancelled", 0, {}};
    std::string problem;
    std::optional<ChildProcess> child = ChildProcess::start(childOptions, problem);
    if (!child) return Error{Error::Kind::StartFailed, problem, 0, {}};
    // Writes wait in poll with their deadline, never in write(2).
    ::fcntl(child->stdinFd(), F_SETFL, ::fcntl(child->stdinFd(), F_GETFL) | O_NONBLOCK);

    auto state = std::make_unique<State>(std::move(options), std::move(*child));
    // The token ends the wait for "started", and only that: a started session has stop().
    std::optional<CancelToken::Subscription> cancelling(
        state->options.cancel.subscribe([running = state.get()] { running->helper.requestStop(SIGKILL); }));
    const Readiness readiness =
        state->helper.awaitReady(Clock::now() + state->options.startTimeout, [&](const std::string& line) {
            if (line + "\n" == protocol::STARTED_LINE) return true;
            callSafely(state->options.onDiagnostic, line);
            return false;
        });
    cancelling.reset();
    if (readiness != Readiness::Ready) {
        if (readiness == Readiness::TimedOut) {
            state->finish(SIGKILL, std::chrono::milliseconds(0));
            return state->helper.error(Error::Kind::StartFailed,
                                       "did not report readiness within " + millisecondsText(state->options.startTimeout));
        }
        if (readiness == Readiness::Cancelled) {
            state->finish(SIGKILL, std::chrono::milliseconds(0));
            return state->helper.error(Error::Kind::Stopped, "the start was cancelled");
        }
        state->finish(SIGTERM, state->options.replyTimeout);
        return state->helper.endingError(Error::Kind::StartFailed, "its standard error closed before \"started\"");
    }
    State* running = state.get();
    state->helper.startDraining([running](const std::string& line) {
        if (const std::optional<FilterStatistics> statistics = parseStatisticsLine(line)) {
            {
                std::lock_guard lock(running->statisticsMutex);
                running->latestStatistics = *statistics;
                ++running->statisticsCount;
            }
            callSafely(running->options.onStatistics, *statistics);
        } else {
            callSafely(running->options.onDiagnostic, line);
        }
    });
    return EchoFilterSession(std::move(state));
}

EchoFilterSession::EchoFilterSession(std::unique_ptr<State> state) : state(std::move(state)) {}
// A moved-from session has a null state. The destructor allows for that, but the other methods
// dereference it, so only destroy it or assign to it.
EchoFilterSession::EchoFilterSession(EchoFilterSession&&) noexcept = default;
EchoFilterSession& EchoFilterSession::operator=(EchoFilterSession&&) noexcept = default;

EchoFilterSession::~EchoFilterSession() {
    if (!state || state->ending) return;
    const protocol::HeaderBytes header = protocol::makeHeader(protocol::PacketKind::End);
    // A deadline of now means the destructor does not wait for room in the pipe. The result is
    // ignored because finish() below ends the helper either way.
    state->helper.child().writeAll(header.data(), header.size(), Clock::now());
    // Nobody reads its output any more: a helper still writing sees that and ends.
    state->helper.child().closeStdout();
    state->finish(0, DESTRUCTOR_GRACE);
}

pid_t EchoFilterSession::pid() const { return state->helper.pid(); }

Result<> EchoFilterSession::sendFarEnd(std::span<const float> frame) { return state->send(protocol::PacketKind::FarEnd, frame); }

Result<> EchoFilterSession::sendNearEnd(std::span<const float> frame) {
    if (state->lost) return state->lostStep();
    if (state->awaiting() >= MAX_FRAMES_IN_FLIGHT) {
        return Error{Error::Kind::Misuse,
                     "receive cleaned frames first: at most " + std::to_string(MAX_FRAMES_IN_FLIGHT) +
                         " near-end frames may wait for theirs",
                     0, {}};
    }
    Result<> sent = state->send(protocol::PacketKind::NearEnd, frame);
    if (sent) ++state->sent;
    return sent;
}

Result<Frame> EchoFilterSession::receiveCleaned(Clock::time_point deadline) {
    if (state->lost) return state->lostStep();
    if (state->ending) return Error{Error::Kind::Misuse, "the stream has ended", 0, {}};
    if (state->awaiting() == 0) return Error{Error::Kind::Misuse, "no near-end frame awaits its cleaned frame", 0, {}};
    ChildProcess& child = state->helper.child();
    const WaitOutcome read = child.readExactly(child.stdoutFd(), &state->incoming, sizeof state->incoming,
                                               state->incomingBytes, deadline);
    if (read != WaitOutcome::Done) return state->waitEnded(read, "no cleaned frame came in time", "its output ended");
    state->incomingBytes = 0;
    if (state->incoming.header != protocol::OUTPUT_HEADER) {
        state->finish(SIGKILL, std::chrono::milliseconds(0));
        return state->helper.error(Error::Kind::HelperFailed, "wrote a packet that is not an output packet");
    }
    ++state->received;
    return state->incoming.frame;
}

Result<Frame> EchoFilterSession::receiveCleaned() { return receiveCleaned(Clock::now() + state->options.replyTimeout); }

// Empty only when the read timed out; with no frame owed this is still a Misuse error.
Result<std::optional<Frame>> EchoFilterSession::tryReceiveCleaned() { return frameIfReady(receiveCleaned(Clock::now())); }

Result<Frame> EchoFilterSession::process(std::span<const float> farEnd, std::span<const float> nearEnd) {
    if (state->lost) return state->lostStep();
    if (nearEnd.size() != FRAME_SAMPLES) return Error{Error::Kind::Misuse, frameSizeText(nearEnd.size()), 0, {}};
    const Clock::time_point deadline = Clock::now() + state->options.replyTimeout;
    if (state->awaiting() >= MAX_FRAMES_IN_FLIGHT) {
        // Late frames of steps that timed out fill the frames in flight: those that have come are
        // dropped; if none has, the helper has stopped answering and no step can be sure again.
        while (state->awaiting() > 0) {
            const Result<std::optional<Frame>> late = tryReceiveCleaned();
            if (!late) return late.error();
            if (!*late) break;
            ++state->lateDropped;
        }
        if (state->awaiting() >= MAX_FRAMES_IN_FLIGHT) {
            state->lost = true;
            return state->lostStep();
        }
    }
    if (Result<> sent = sendFarEnd(farEnd); !sent) return sent.error();
    if (Result<> sent = sendNearEnd(nearEnd); !sent) return sent.error();
    const std::uint64_t step = state->sent.load() - 1;
    for (;;) {
        const std::uint64_t coming = state->received.load();
        Result<Frame> cleaned = receiveCleaned(deadline);
        if (!cleaned) {
            if (cleaned.error().kind != Error::Kind::TimedOut) return cleaned;
            return state->helper.error(Error::Kind::TimedOut,
                                       "no cleaned frame came in time (it is dropped when it comes: the next step gets its own)");
        }
        if (coming == step) return cleaned;
        ++state->lateDropped;  // an earlier step's, which came too late for it
    }
}

std::size_t EchoFilterSession::framesInFlight() const { return state->awaiting(); }

std::uint64_t EchoFilterSession::lateFramesDropped() const { return state->lateDropped.load(); }

std::optional<FilterStatistics> EchoFilterSession::lastStatistics() const {
    std::lock_guard lock(state->statisticsMutex);
    return state->latestStatistics;
}

std::uint64_t EchoFilterSession::statisticsLines() const {
    std::lock_guard lock(state->statisticsMutex);
    return state->statisticsCount;
}

Result<FilterEnding> EchoFilterSession::end() {
    if (state->ending) return *state->ending;
    // One deadline covers the write, the draining and the wait for exit. With a replyTimeout of
    // 2000 ms and 1500 ms spent before finish(), 500 ms of grace remain.
    const Clock::time_point deadline = Clock::now() + state->options.replyTimeout;
    ChildProcess& child = state->helper.child();
    const protocol::HeaderBytes header = protocol::makeHeader(protocol::PacketKind::End);
    child.writeAll(header.data(), header.size(), deadline);  // a helper that has ended needs no end packet
    // Cleaned frames not received are read and dropped, so that the helper is never held up
    // writing them; it ends once it has read the end packet.
    char discard[4096];
    for (;;) {
        // Restarts at 0 for each block, as the bytes are dropped. The loop leaves on end of
        // output, timeout or cancellation.
        std::size_t got = 0;
        const WaitOutcome read = child.readExactly(child.stdoutFd(), discard, sizeof discard, got, deadline);
        if (read != WaitOutcome::Done) break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Draining may have passed the deadline, so a negative remainder becomes 0.
    const FilterEnding ending = state->finish(0, std::max(left, std::chrono::milliseconds(0)), true);
    // A stop (before or while this waited) ends the wait at once; the ending stays for a later end().
    if (state->helper.stopRequested()) return state->helper.error(Error::Kind::Stopped, "the session was stopped");
    return ending;
}

// Only asks: no ending is recorded here, so end() or the destructor still has to finish the
// helper.
void EchoFilterSession::stop() { state->helper.requestStop(SIGTERM); }

}  // namespace zentavo::client
