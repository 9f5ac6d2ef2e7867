#include "zentavo/client/IncomingCaptureSession.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "HelperLines.h"

namespace zentavo::client {

namespace {

constexpr char PROGRAM[] = "ZentavoMicHelper capture-incoming";
constexpr std::chrono::seconds STOP_GRACE{5};

std::string pidList(const std::vector<std::int32_t>& pids) {
    std::string text;
    for (const std::int32_t pid : pids) text += (text.empty() ? "" : ",") + std::to_string(pid);
    return text;
}

}  // namespace

struct IncomingCaptureSession::State {
    State(CaptureOptions options, ChildProcess child) : options(std::move(options)), child(std::move(child)) {}

    CaptureOptions options;
    ChildProcess child;
    std::vector<CaptureEvent> startEvents;
    std::thread reader;
    std::mutex mutex;
    std::optional<std::string> errorLine;  // guarded by mutex
    std::optional<CaptureEnding> ending;

    void handle(const CaptureEvent& event) {
        if (event.kind == CaptureEvent::Kind::Error) {
            std::lock_guard lock(mutex);
            errorLine = event.line;
        }
        if (options.onEvent) options.onEvent(event);
    }

    void readEvents() {
        while (std::optional<std::string> line = child.readErrLine()) handle(parseCaptureLine(*line));
    }

    const CaptureEnding& finish() {
        if (ending) return *ending;
        const ExitStatus status = waitOrKill(child, STOP_GRACE);
        child.closeStdout();
        if (reader.joinable()) reader.join();
        std::lock_guard lock(mutex);
        ending = CaptureEnding{status, errorLine};
        return *ending;
    }
};

Result<IncomingCaptureSession> IncomingCaptureSession::start(CaptureOptions options) {
    if (options.helperPath.empty()) return Error{Error::Kind::Misuse, "no helper path given"};
    ChildOptions childOptions = ChildOptions::command({options.helperPath, "capture-incoming", pidList(options.excludedPids)});
    if (options.mute) childOptions.arguments.push_back("mute");
    childOptions.environment = options.environment;
    // This process is the capture's host: named, the capture ends once this process is gone, even
    // if it died before the capture could look at its parent.
    childOptions.environment.try_emplace(protocol::HOST_PID_VARIABLE, std::to_string(::getpid()));
    childOptions.closeStdin = true;
    std::string problem;
    std::optional<ChildProcess> child = ChildProcess::start(childOptions, problem);
    if (!child) return Error{Error::Kind::StartFailed, problem};

    auto state = std::make_unique<State>(std::move(options), std::move(*child));
    const auto deadline = std::chrono::steady_clock::now() + state->options.startTimeout;
    const Readiness readiness = awaitReadiness(state->child, deadline, [&](const std::string& line) {
        const CaptureEvent event = parseCaptureLine(line);
        state->handle(event);
        if (event.kind == CaptureEvent::Kind::Started) return true;
        state->startEvents.push_back(event);
        return false;
    });
    if (readiness != Readiness::Ready) {
        const CaptureEnding& ended = state->finish();
        return Error{Error::Kind::StartFailed, readiness == Readiness::TimedOut
                                                   ? std::string(PROGRAM) + " did not start in time"
                                                   : endingText(PROGRAM, ended.status, ended.errorLine)};
    }
    State* running = state.get();
    state->reader = std::thread([running] { running->readEvents(); });
    return IncomingCaptureSession(std::move(state));
}

IncomingCaptureSession::IncomingCaptureSession(std::unique_ptr<State> state) : state(std::move(state)) {}
IncomingCaptureSession::IncomingCaptureSession(IncomingCaptureSession&&) noexcept = default;
IncomingCaptureSession& IncomingCaptureSession::operator=(IncomingCaptureSession&&) noexcept = default;

IncomingCaptureSession::~IncomingCaptureSession() {
    if (state && !state->ending) stop();
}

const std::vector<CaptureEvent>& IncomingCaptureSession::startEvents() const { return state->startEvents; }

Result<Frame> IncomingCaptureSession::readFrame() {
    if (state->ending) return Error{Error::Kind::Misuse, "the capture has been stopped"};
    Frame frame{};
    if (!state->child.readExactly(state->child.stdoutFd(), frame.data(), sizeof frame)) {
        const CaptureEnding& ended = state->finish();
        return Error{Error::Kind::HelperFailed, endingText(PROGRAM, ended.status, ended.errorLine)};
    }
    return frame;
}

Result<CaptureEnding> IncomingCaptureSession::stop() {
    if (!state->ending) state->child.signal(SIGTERM);
    return state->finish();
}

}  // namespace zentavo::client
