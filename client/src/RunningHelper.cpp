#include "RunningHelper.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

#include "zentavo/protocol/CaptureLines.h"

namespace zentavo::client {

namespace {

constexpr std::chrono::milliseconds DRAIN_POLL{5};
// How long the drainer may go on reading after the helper has ended (what it wrote last); a
// stream that a process of the helper's own keeps open is not waited for longer.
constexpr std::chrono::milliseconds DRAIN_GRACE{200};
// The thread that reads a helper's standard error (at most 15 characters, as Linux keeps).
constexpr char DRAINER_THREAD_NAME[] = "zentavo-stderr";

}  // namespace

// The pid is read from `process`, since `child` has been moved from by then; this relies on
// `process` being declared before `processId`.
RunningHelper::RunningHelper(std::string program, ChildProcess child)
    : name(std::move(program)), process(std::move(child)), processId(process.pid()) {}

RunningHelper::~RunningHelper() {
    finish(SIGKILL, std::chrono::milliseconds(0));
    if (peekFd >= 0) ::close(peekFd);
}

void RunningHelper::keep(const std::string& line) {
    std::lock_guard lock(mutex);
    lines.push_back(line);
    if (lines.size() > KEPT_LINES) lines.pop_front();
    // Held apart from `lines`, so that it outlives the KEPT_LINES lines that may follow it.
    if (line.starts_with(protocol::ERROR_PREFIX)) lastErrorLine = line;
}

Readiness RunningHelper::awaitReady(Clock::time_point deadline, const std::function<bool(const std::string&)>& handleLine) {
    return awaitReadiness(process, deadline, [&](const std::string& line) {
        keep(line);
        return handleLine(line);
    });
}

void RunningHelper::startDraining(std::function<void(const std::string&)> onLine) {
    if (process.stderrFd() >= 0) peekFd = ::fcntl(process.stderrFd(), F_DUPFD_CLOEXEC, 0);
    drainer = std::thread([this, onLine = std::move(onLine)] {
        // In the host's process: named so that its tools tell this thread from the host's own.
        // macOS lets a thread name only itself; Linux names it below, before anyone looks.
#if defined(__APPLE__)
        ::pthread_setname_np(DRAINER_THREAD_NAME);
#endif
        for (;;) {
            WaitOutcome outcome = WaitOutcome::Done;
            std::optional<std::string> line = process.readErrLine(Clock::now(), outcome);
            if (!line && outcome == WaitOutcome::TimedOut) {
                // Every line read so far is handed over: idle until more comes.
                idleAtReads = process.errReadsBegun();
                line = process.readErrLine(Clock::time_point::max(), outcome);
            }
            if (!line) break;
            if (!line->empty() && line->back() == '\n') line->pop_back();
            keep(*line);
            callSafely(onLine, *line);
        }
        drained = true;
    });
#if !defined(__APPLE__)
    ::pthread_setname_np(drainer.native_handle(), DRAINER_THREAD_NAME);
#endif
}

bool RunningHelper::awaitLinesHandled(Clock::time_point deadline) const {
    for (;;) {
        if (drained || !drainer.joinable()) return true;
        int waiting = 0;
        const bool pipeEmpty = peekFd < 0 || ::ioctl(peekFd, FIONREAD, &waiting) != 0 || waiting == 0;
        if (pipeEmpty && idleAtReads.load() == process.errReadsBegun()) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

void RunningHelper::requestStop(int signal) {
    // Set before the waits are woken, so that whoever wakes already sees the stop.
    stopping = true;
    process.cancel();
    if (signal != 0) process.signal(signal);
}

ExitStatus RunningHelper::finish(int signal, std::chrono::milliseconds grace, bool stopCutsGrace) {
    process.closeStdin();
    const std::function<bool()> stopped = [this] { return stopping.load(); };
    const ChildProcess::Ending ended = process.endWithin(signal, grace, stopCutsGrace ? stopped : nullptr, STOPPED_GRACE);
    if (drainer.joinable()) {
        // What the helper wrote last is read; a stream kept open by another process is not.
        const Clock::time_point cutOff = Clock::now() + DRAIN_GRACE;
        while (!drained && Clock::now() < cutOff) std::this_thread::sleep_for(DRAIN_POLL);
        // Ends a read still blocked on an open stream, which join() would otherwise wait for.
        process.cancel();
        drainer.join();
    }
    // Locked only after the join, because the drainer needs this mutex in keep() to get to its
    // end.
    std::lock_guard lock(mutex);
    ending = ended.status;
    killedHere = ended.killed;
    return *ending;
}

std::optional<std::string> RunningHelper::errorLine() const {
    std::lock_guard lock(mutex);
    return lastErrorLine;
}

Error RunningHelper::error(Error::Kind kind, const std::string& message) const {
    std::lock_guard lock(mutex);
    Error made{kind, name + ": " + message, 0, {}};
    for (const std::string& line : lines) made.helperLines += (made.helperLines.empty() ? "" : "\n") + line;
    return made;
}

Error RunningHelper::endingError(Error::Kind kind, const std::string& cause) const {
    std::optional<ExitStatus> status;
    std::optional<std::string> line;
    bool killed = false;
    {
        // Copied in a scope of its own: error() below locks the same mutex, which can't be locked
        // twice by one thread.
        std::lock_guard lock(mutex);
        status = ending;
        line = lastErrorLine;
        killed = killedHere;
    }
    const std::string text = killed ? cause + "; it did not end by itself, so this library killed it"
                             : status ? "ended with " + status->describe()
                                      : "ended";
    return error(kind, line ? text + ": " + *line : text);
}

}  // namespace zentavo::client
