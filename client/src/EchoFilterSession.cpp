#include "zentavo/client/EchoFilterSession.h"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "HelperLines.h"
#include "zentavo/protocol/Packet.h"

namespace zentavo::client {

namespace {

constexpr char PROGRAM[] = "ZentavoAecHelper";
constexpr std::chrono::seconds ENDING_GRACE{10};

}  // namespace

struct EchoFilterSession::State {
    State(FilterOptions options, ChildProcess child) : options(std::move(options)), child(std::move(child)) {}

    FilterOptions options;
    ChildProcess child;
    std::thread drainer;
    std::mutex mutex;
    std::optional<std::string> errorLine;  // guarded by mutex: written by the drainer
    std::size_t awaiting = 0;              // near-end frames whose cleaned frame is still to be read
    std::optional<FilterEnding> ending;    // once the helper has ended

    // Reads standard error to its end: the helper must never block on a full pipe.
    void drain() {
        while (std::optional<std::string> line = child.readErrLine()) {
            if (!line->empty() && line->back() == '\n') line->pop_back();
            if (const std::optional<FilterStatistics> statistics = parseStatisticsLine(*line)) {
                if (options.onStatistics) options.onStatistics(*statistics);
                continue;
            }
            if (line->starts_with("error: ")) {
                std::lock_guard lock(mutex);
                errorLine = *line;
            }
            if (options.onDiagnostic) options.onDiagnostic(*line);
        }
    }

    // Lets the helper end (its input closed, whatever output is left read and dropped) and
    // records how it ended.
    const FilterEnding& finish() {
        if (ending) return *ending;
        child.closeStdin();
        char discard[4096];
        while (child.stdoutFd() >= 0 && ::read(child.stdoutFd(), discard, sizeof discard) > 0) {
        }
        const ExitStatus status = waitOrKill(child, ENDING_GRACE);
        if (drainer.joinable()) drainer.join();
        std::lock_guard lock(mutex);
        ending = FilterEnding{status, errorLine};
        return *ending;
    }

    Error helperFailed() {
        const FilterEnding& ended = finish();
        return {Error::Kind::HelperFailed, endingText(PROGRAM, ended.status, ended.errorLine)};
    }

    Result<> send(protocol::PacketKind kind, std::span<const float> frame) {
        if (frame.size() != FRAME_SAMPLES) {
            return Error{Error::Kind::Misuse, "a frame holds " + std::to_string(FRAME_SAMPLES) + " samples, not " +
                                                  std::to_string(frame.size())};
        }
        if (ending) return Error{Error::Kind::Misuse, "the stream has ended"};
        protocol::Packet packet{protocol::makeHeader(kind), {}};
        std::memcpy(packet.frame.data(), frame.data(), protocol::FRAME_BYTES);
        if (!child.writeAll(&packet, sizeof packet)) return helperFailed();
        return {};
    }
};

Result<EchoFilterSession> EchoFilterSession::start(FilterOptions options) {
    if (options.helperPath.empty()) return Error{Error::Kind::Misuse, "no helper path given"};
    ChildOptions childOptions = ChildOptions::command({options.helperPath});
    if (options.delayMs) childOptions.arguments.insert(childOptions.arguments.end(), {"--delay-ms", std::to_string(*options.delayMs)});
    std::string problem;
    std::optional<ChildProcess> child = ChildProcess::start(childOptions, problem);
    if (!child) return Error{Error::Kind::StartFailed, problem};

    auto state = std::make_unique<State>(std::move(options), std::move(*child));
    const auto deadline = std::chrono::steady_clock::now() + state->options.startTimeout;
    const Readiness readiness = awaitReadiness(state->child, deadline, [&](const std::string& line) {
        if (line + "\n" == protocol::STARTED_LINE) return true;
        if (line.starts_with("error: ")) state->errorLine = line;
        if (state->options.onDiagnostic) state->options.onDiagnostic(line);
        return false;
    });
    if (readiness != Readiness::Ready) {
        const FilterEnding& ended = state->finish();
        return Error{Error::Kind::StartFailed, readiness == Readiness::TimedOut
                                                   ? std::string(PROGRAM) + " did not report readiness in time"
                                                   : endingText(PROGRAM, ended.status, ended.errorLine)};
    }
    State* running = state.get();
    state->drainer = std::thread([running] { running->drain(); });
    return EchoFilterSession(std::move(state));
}

EchoFilterSession::EchoFilterSession(std::unique_ptr<State> state) : state(std::move(state)) {}
EchoFilterSession::EchoFilterSession(EchoFilterSession&&) noexcept = default;
EchoFilterSession& EchoFilterSession::operator=(EchoFilterSession&&) noexcept = default;

EchoFilterSession::~EchoFilterSession() {
    if (!state || state->ending) return;
    // Nobody will read the output any more: closing it lets a helper that is still writing end.
    state->child.closeStdout();
    state->finish();
}

Result<> EchoFilterSession::sendFarEnd(std::span<const float> frame) { return state->send(protocol::PacketKind::FarEnd, frame); }

Result<> EchoFilterSession::sendNearEnd(std::span<const float> frame) {
    Result<> sent = state->send(protocol::PacketKind::NearEnd, frame);
    if (sent) ++state->awaiting;
    return sent;
}

Result<Frame> EchoFilterSession::receiveCleaned() {
    if (state->ending) return Error{Error::Kind::Misuse, "the stream has ended"};
    if (state->awaiting == 0) return Error{Error::Kind::Misuse, "no near-end frame awaits its cleaned frame"};
    protocol::Packet packet{};
    if (!state->child.readExactly(state->child.stdoutFd(), &packet, sizeof packet)) return state->helperFailed();
    if (packet.header != protocol::OUTPUT_HEADER) {
        state->child.signal(SIGKILL);
        state->finish();
        return Error{Error::Kind::HelperFailed, std::string(PROGRAM) + " wrote a packet that is not an output packet"};
    }
    --state->awaiting;
    return packet.frame;
}

Result<Frame> EchoFilterSession::process(std::span<const float> farEnd, std::span<const float> nearEnd) {
    if (nearEnd.size() != FRAME_SAMPLES) {
        return Error{Error::Kind::Misuse, "a frame holds " + std::to_string(FRAME_SAMPLES) + " samples, not " +
                                              std::to_string(nearEnd.size())};
    }
    if (Result<> sent = sendFarEnd(farEnd); !sent) return sent.error();
    if (Result<> sent = sendNearEnd(nearEnd); !sent) return sent.error();
    return receiveCleaned();
}

Result<FilterEnding> EchoFilterSession::end() {
    if (!state->ending) {
        const protocol::HeaderBytes header = protocol::makeHeader(protocol::PacketKind::End);
        state->child.writeAll(header.data(), header.size());  // a helper that has ended needs no end packet
    }
    return state->finish();
}

}  // namespace zentavo::client
