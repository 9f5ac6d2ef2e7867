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

namespace zentavo::client {

namespace {

constexpr char PROGRAM[] = "ZentavoAecHelper";
constexpr std::size_t HEADER_BYTES = 8;
constexpr std::size_t PACKET_BYTES = HEADER_BYTES + FRAME_SAMPLES * sizeof(float);
constexpr std::uint8_t FAR_END = 1, NEAR_END = 2, END = 4;
constexpr std::array<std::uint8_t, HEADER_BYTES> OUTPUT_HEADER = {3, 0, 0, 0, 0xA0, 0, 0, 0};
constexpr std::chrono::seconds ENDING_GRACE{10};

std::array<std::uint8_t, HEADER_BYTES> headerOf(std::uint8_t kind) {
    return {kind, 0, 0, 0, static_cast<std::uint8_t>(FRAME_SAMPLES & 0xFF), static_cast<std::uint8_t>(FRAME_SAMPLES >> 8), 0, 0};
}

bool parseDouble(std::string_view text, double& value) {
    const std::string copy(text);
    char* end = nullptr;
    errno = 0;
    value = std::strtod(copy.c_str(), &end);
    return !copy.empty() && end == copy.c_str() + copy.size() && errno == 0;
}

}  // namespace

std::optional<FilterStatistics> parseStatisticsLine(std::string_view line) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (!line.starts_with("stats")) return std::nullopt;
    line.remove_prefix(5);
    FilterStatistics statistics;
    while (!line.empty()) {
        if (line.front() != ' ') return std::nullopt;
        line.remove_prefix(1);
        const std::string_view item = line.substr(0, line.find(' '));
        line.remove_prefix(item.size());
        const std::size_t equals = item.find('=');
        if (equals == std::string_view::npos) return std::nullopt;
        const std::string_view label = item.substr(0, equals);
        double value = 0.0;
        if (!parseDouble(item.substr(equals + 1), value)) return std::nullopt;
        if (label == "erl") statistics.echoReturnLossDb = value;
        else if (label == "erle") statistics.echoReturnLossEnhancementDb = value;
        else if (label == "delay_ms") statistics.delayMs = static_cast<int>(value);
        else if (label == "residual") statistics.residualEchoLikelihood = value;
    }
    return statistics;
}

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

    Result<> send(std::uint8_t kind, std::span<const float> frame) {
        if (frame.size() != FRAME_SAMPLES) {
            return Error{Error::Kind::Misuse, "a frame holds " + std::to_string(FRAME_SAMPLES) + " samples, not " +
                                                  std::to_string(frame.size())};
        }
        if (ending) return Error{Error::Kind::Misuse, "the stream has ended"};
        std::array<std::uint8_t, PACKET_BYTES> packet{};
        const auto header = headerOf(kind);
        std::memcpy(packet.data(), header.data(), HEADER_BYTES);
        std::memcpy(packet.data() + HEADER_BYTES, frame.data(), FRAME_SAMPLES * sizeof(float));
        if (!child.writeAll(packet.data(), packet.size())) return helperFailed();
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
        if (line == "started") return true;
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

Result<> EchoFilterSession::sendFarEnd(std::span<const float> frame) { return state->send(FAR_END, frame); }

Result<> EchoFilterSession::sendNearEnd(std::span<const float> frame) {
    Result<> sent = state->send(NEAR_END, frame);
    if (sent) ++state->awaiting;
    return sent;
}

Result<Frame> EchoFilterSession::receiveCleaned() {
    if (state->ending) return Error{Error::Kind::Misuse, "the stream has ended"};
    if (state->awaiting == 0) return Error{Error::Kind::Misuse, "no near-end frame awaits its cleaned frame"};
    std::array<std::uint8_t, PACKET_BYTES> packet{};
    if (!state->child.readExactly(state->child.stdoutFd(), packet.data(), packet.size())) return state->helperFailed();
    if (std::memcmp(packet.data(), OUTPUT_HEADER.data(), HEADER_BYTES) != 0) {
        state->child.signal(SIGKILL);
        state->finish();
        return Error{Error::Kind::HelperFailed, std::string(PROGRAM) + " wrote a packet that is not an output packet"};
    }
    --state->awaiting;
    Frame cleaned{};
    std::memcpy(cleaned.data(), packet.data() + HEADER_BYTES, FRAME_SAMPLES * sizeof(float));
    return cleaned;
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
        const auto header = headerOf(END);
        state->child.writeAll(header.data(), header.size());  // a helper that has ended needs no end packet
    }
    return state->finish();
}

}  // namespace zentavo::client
