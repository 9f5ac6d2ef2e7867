#pragma once
// A helper process in use by a session: its standard-error lines read (first by the session
// while it starts, then by a thread of the helper's own that drains them for as long as it
// runs), the last of them kept for error messages, and its ending, which never waits long:
// asked to end, a helper that does not is killed after a grace period, and one whose streams a
// process of its own keeps open is not waited for past it.
//
// Threads: the session's own thread uses child() and finish(); requestStop() may come from any
// thread, and makes every wait of the others end at once.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "HelperLines.h"
#include "ChildProcess.h"
#include "zentavo/client/Result.h"

namespace zentavo::client {

class RunningHelper {
public:
    RunningHelper(std::string program, ChildProcess child);
    ~RunningHelper();
    RunningHelper(const RunningHelper&) = delete;
    RunningHelper& operator=(const RunningHelper&) = delete;

    const std::string& program() const { return name; }
    pid_t pid() const { return processId; }
    ChildProcess& child() { return process; }

    // Reads standard-error lines (without newlines) on this thread until `handleLine` says one is
    // the readiness line, the stream ends, or `deadline` passes.
    Readiness awaitReady(Clock::time_point deadline, const std::function<bool(const std::string&)>& handleLine);
    // From now on a thread of its own reads every line and hands it to `onLine`.
    void startDraining(std::function<void(const std::string&)> onLine);
    // Waits until every line the helper wrote before this call has been handed to `onLine`
    // (the drainer found nothing more to read), at most until `deadline`; whether it has. A
    // reader of the helper's output calls it to see the lines the helper wrote before that output.
    bool awaitLinesHandled(Clock::time_point deadline) const;

    // From any thread: every wait ends at once, and the helper gets `signal` if it still runs.
    void requestStop(int signal);
    bool stopRequested() const { return stopping.load(); }

    // Closes its standard input, sends `signal` (0: none) and waits for it to end, at most `grace`
    // (then it is killed); then stops draining. Its status, once known. With `stopCutsGrace`, a
    // stop requested before or during the wait cuts the grace to STOPPED_GRACE.
    ExitStatus finish(int signal, std::chrono::milliseconds grace, bool stopCutsGrace = false);
    bool finished() const { return ending.has_value(); }

    // The last line it wrote that begins "error: ", if any.
    std::optional<std::string> errorLine() const;
    // An error naming the program, with its last lines attached.
    Error error(Error::Kind kind, const std::string& message) const;
    // "<program>: ended with exit status 1: <its error line>" as an error of `kind`; for a helper
    // this library had to kill, `cause` (what the session saw) and that it was killed, so that
    // the library's own SIGKILL never reads like a kill from outside.
    Error endingError(Error::Kind kind, const std::string& cause) const;

private:
    void keep(const std::string& line);

    std::string name;
    ChildProcess process;
    const pid_t processId;
    std::atomic<bool> stopping{false};
    std::atomic<bool> drained{false};  // the drainer has read standard error to its end
    // The count of reads begun when the drainer last found nothing to read (handed every line over).
    std::atomic<std::uint64_t> idleAtReads{UINT64_MAX};
    int peekFd = -1;  // a second descriptor of standard error, to see what waits in the pipe
    std::thread drainer;
    mutable std::mutex mutex;  // guards the lines, the error line and the ending
    std::deque<std::string> lines;
    std::optional<std::string> lastErrorLine;
    std::optional<ExitStatus> ending;
    bool killedHere = false;  // finish() had to kill it
};

// How long a helper asked to end by a stop is waited for before it is killed.
inline constexpr std::chrono::milliseconds STOPPED_GRACE{300};

}  // namespace zentavo::client
