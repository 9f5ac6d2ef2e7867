#include "CaptureCommand.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "CaptureBacklog.h"
#include "MainLoop.h"
#include "ProcessExit.h"
#include "ReplyOutput.h"
#include "StandardStreamOutput.h"
#include "StopRequests.h"
#include "SystemAudioTapCapture.h"
#include "zentavo/protocol/CaptureLines.h"
#include "zentavo/protocol/DeviceReplies.h"

namespace zentavo::mic {

namespace {

// The step named when the audio system is lost during a capture.
constexpr char AUDIO_SYSTEM_STEP[] = "audio system";

std::optional<std::int32_t> parsePid(std::string_view piece) {
    std::size_t i = 0;
    bool negative = false;
    if (i < piece.size() && (piece[i] == '+' || piece[i] == '-')) negative = piece[i++] == '-';
    if (i == piece.size()) return std::nullopt;
    std::int64_t magnitude = 0;
    for (; i < piece.size(); ++i) {
        if (piece[i] < '0' || piece[i] > '9') return std::nullopt;
        magnitude = magnitude * 10 + (piece[i] - '0');
        if (magnitude > 2147483648LL) return std::nullopt;  // beyond every 32-bit value
    }
    const std::int64_t value = negative ? -magnitude : magnitude;
    if (value > 2147483647LL) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

// The stop signals are held back from the start, on every thread the capture starts too: only the
// main thread takes them, once running (StopRequests::takeStopSignals). A stop that comes while
// the capture starts, or the moment after "started", then ends it as any stop does (status 0),
// and none is ever handed to a thread that sits in a write to a full pipe. The broken-pipe
// signal is ignored: a reader that goes away is seen as the write's EPIPE, and the capture ends
// in order, giving back what it muted.
void holdStopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal : hw::STOP_SIGNALS) sigaddset(&signals, signal);
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

// Ends the capture (what it muted is heard again) and the process.
[[noreturn]] void endCapture(SystemAudioTapCapture& capture, int status) {
    capture.end();
    endProcessNow(status);
}

}  // namespace

std::vector<std::int32_t> parsePidList(std::string_view text) {
    std::vector<std::int32_t> pids;
    while (true) {
        const std::size_t comma = text.find(',');
        if (const std::optional<std::int32_t> pid = parsePid(text.substr(0, comma))) pids.push_back(*pid);
        if (comma == std::string_view::npos) return pids;
        text.remove_prefix(comma + 1);
    }
}

bool muteRequested(const Arguments& arguments) { return arguments.size() > 3 && arguments[3] == protocol::MUTE_ARGUMENT; }

HostWatch startingParent(const char* named, pid_t parent) {
    if (named == nullptr) return {parent, false};
    const std::optional<std::int32_t> host = parsePid(named);
    if (!host || *host < 1 || named[0] == '+' || named[0] == '-') return {parent, false};
    return {static_cast<pid_t>(*host), true};
}

bool hostGone(const HostWatch& watch, pid_t parent) {
    // A parent of 1 from the start means the host died before the capture could even look.
    if (parent == 1 && !(watch.named && watch.host == 1)) return true;
    return parent != watch.host;
}

int runCaptureCommand(const Arguments& arguments, const HelperSettings& settings) {
    const HostWatch host = startingParent(settings.hostPid ? settings.hostPid->c_str() : nullptr, ::getppid());
    if (arguments.size() < 3) {
        printReply(protocol::argumentErrorReply("capture-incoming needs comma-separated pid list"));
        return EXIT_FAILED;
    }
    const std::vector<std::int32_t> pids = parsePidList(arguments[2]);
    const bool mute = muteRequested(arguments);
    holdStopSignals();
    const StopRequests stops;
    const auto output = std::make_shared<StandardStreamOutput>(stdout, stderr, [&stops] { stops.request(); });
    if (!hw::processTapsAvailable()) {
        output->writeLine(protocol::NO_PROCESS_TAPS_LINE);
        return EXIT_FAILED;
    }

    CaptureOptions options;
    options.clockLines = settings.captureClock;
    options.backlogMilliseconds = backlogMilliseconds(settings.captureBacklog);
    options.pipeSeconds = sizeOutputPipe(STDOUT_FILENO, options.backlogMilliseconds);
    const auto capture = std::make_shared<SystemAudioTapCapture>(output, options);
    std::optional<CaptureError> failed;
    hw::runWithAutoreleasePool([&] {
        try {
            capture->start(pids, mute);
        } catch (const CaptureError& error) {
            failed = error;
        }
    });
    if (failed) {
        output->writeLine(protocol::errorLine(failed->description()));
        capture->end();
        return EXIT_FAILED;
    }
    output->writeLine(protocol::STARTED_LINE);
    // From here the main loop runs until the process ends; the capture object, held here, lives
    // as long. Every way out ends the tap first (what it muted is heard again where it was), then
    // the process. Without muting there is nothing to give back, so a stop signal ends the
    // process at once, whatever the main thread is doing.
    stops.takeStopSignals(!mute);
    MainLoopPlan plan;
    plan.watchdogInterval = std::chrono::seconds(WATCHDOG_INTERVAL_SECONDS);
    plan.onWatchdog = [host, output, capture] {
        if (!hostGone(host, ::getppid())) return;
        // A host that named itself learns why the capture ended (a wrong PID in the variable
        // ends it as surely as the host's death).
        if (host.named) output->writeLine(protocol::hostGoneLine(host.host));
        endCapture(*capture, EXIT_OK);
    };
    plan.onCheck = [output, capture] {
        const std::optional<CaptureError> error = capture->check();
        if (!error) return;
        output->writeLine(protocol::errorLine(error->description()));
        endCapture(*capture, EXIT_FAILED);
    };
    plan.onStop = [capture] { endCapture(*capture, EXIT_OK); };
    // The loop returns only when the audio system is lost (its server went away): the capture
    // cannot go on.
    const hw::OSStatus lost = runMainLoop(stops, plan);
    output->writeLine(protocol::errorLine(CaptureError(AUDIO_SYSTEM_STEP, lost).description()));
    endProcessNow(EXIT_FAILED);
}

}  // namespace zentavo::mic
