#pragma once
// Starting one of the helper programs as a child process with its standard streams as pipes,
// the way a host application does: POSIX process spawning, nothing else. Writes to a child that
// has stopped reading fail with an error here; they never raise SIGPIPE in the host, and nothing
// here changes the host's signal handling.
//
// Descriptors: a child gets its three streams and nothing else on macOS and on glibc 2.34 and
// later (the spawn closes every other descriptor), even one that other code in the host opened
// without close-on-exec on another thread a moment before. Elsewhere the pipes are still made
// close-on-exec at once, so a child started by another thread never inherits them, but
// descriptors the host opens itself must be close-on-exec (O_CLOEXEC) or every child inherits them.

#include <sys/resource.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "LineSplitter.h"
#include "zentavo/client/CancelToken.h"
#include "zentavo/client/Clock.h"
#include "zentavo/client/ExitStatus.h"

namespace zentavo::client {


struct ChildOptions {
    std::vector<std::string> arguments;              // arguments[0] is the program path
    std::map<std::string, std::string> environment;  // set on top of this process's
    std::vector<std::string> unsetEnvironment;       // removed from this process's
    bool closeStdin = false;                         // child reads /dev/null
    int stdinFromFd = -1;                            // child reads this descriptor instead
    bool nonBlockingStdin = false;                   // the child's ends of its pipes are
    bool nonBlockingStdout = false;                  // non-blocking, as some hosts leave them
    bool keepBrokenPipeIgnored = false;              // child starts with SIGPIPE ignored (this process's own handling is untouched)
    // The child leads a process group of its own, and a kill (SIGKILL) ends the whole group: a
    // helper killed at a deadline takes the processes it started with it.
    bool ownProcessGroup = false;

    static ChildOptions command(std::vector<std::string> arguments) {
        ChildOptions options;
        options.arguments = std::move(arguments);
        return options;
    }
};

// Why `options` cannot start a child correctly, or nothing: an argument or environment entry
// that holds a NUL byte (the child would get only what comes before it), an environment name
// that is empty or holds '=', or a process that ignores SIGCHLD (or sets SA_NOCLDWAIT), where
// the system reaps children itself and their exit statuses are lost. The sessions and device
// commands report it as misuse; ChildProcess::start refuses it too.
std::optional<std::string> spawnMisuse(const ChildOptions& options);

// How a wait to read the child's output or to write its input ended.
enum class WaitOutcome {
    Done,       // all that was asked for has come
    Ended,      // the stream ended first
    TimedOut,   // the deadline passed first; what came so far is kept
    Cancelled,  // cancel() was called
};

// How many of a helper's last standard-error lines an error carries (Error::helperLines).
inline constexpr std::size_t KEPT_LINES = 8;

class ChildProcess {
public:
    // Starts the child with pipes on all three streams. The child starts with every signal at
    // its default action and none blocked, whatever this process does (but SIGPIPE ignored with
    // keepBrokenPipeIgnored). Absent, with `error` set, on failure.
    static std::optional<ChildProcess> start(const ChildOptions& options, std::string& error);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ChildProcess(const ChildProcess&) = delete;
    ~ChildProcess();  // kills a child that still runs and reaps it

    pid_t pid() const { return childPid; }
    int stdinFd() const { return inFd; }
    int stdoutFd() const { return outFd; }
    int stderrFd() const { return errFd; }
    void closeStdin();
    void closeStdout();

    // Makes every wait for output, now and later, end at once with WaitOutcome::Cancelled. Safe
    // to call from any thread, also while another thread waits.
    void cancel();
    bool cancelled() const { return cancelRequested.load(); }

    // Writes all bytes to the child's standard input, waiting while the pipe is full until
    // `deadline`: Done, Ended (the child stopped reading), TimedOut or Cancelled. A write of at
    // most PIPE_BUF bytes (one packet) is never split: it is all written, or not at all. Safe to
    // call from one thread while another reads the child's output.
    WaitOutcome writeAll(const void* data, std::size_t size, Clock::time_point deadline);
    // The same, waiting as long as it takes; false when the child stopped reading.
    bool writeAll(const void* data, std::size_t size);
    // Reads into data[done..size) until all has come; `done` carries the progress across calls,
    // so a read that timed out can be taken up again without losing bytes.
    WaitOutcome readExactly(int fd, void* data, std::size_t size, std::size_t& done, Clock::time_point deadline);
    // Reads exactly `size` bytes, waiting as long as it takes; false at the stream's end first.
    bool readExactly(int fd, void* data, std::size_t size);

    // The next standard-error line (with its newline; the last may lack one), cut at
    // MAX_LINE_BYTES. `outcome` says why there is none.
    std::optional<std::string> readErrLine(Clock::time_point deadline, WaitOutcome& outcome);
    // The next line, waiting as long as it takes; absent at the end of the stream.
    std::optional<std::string> readErrLine();
    // How many reads of standard error have begun: a reader that saw nothing to read at one
    // count and finds the same count later has read nothing in between. From any thread.
    std::uint64_t errReadsBegun() const { return errReads.load(); }
    // The next line; absent too when no whole line has come within `limit`.
    std::optional<std::string> readErrLine(std::chrono::milliseconds limit);

    // Waiting and signalling: the child is reaped by the thread that owns this object, and may be
    // signalled from any thread meanwhile; a signal never reaches a process that has been reaped
    // (whose ID another process may have by then).
    ExitStatus wait();
    // What the child used (CPU times, peak resident memory), once it has been waited for.
    const rusage& resourceUsage() const { return usage; }
    // Waits at most `limit`; absent if the child is still running then.
    std::optional<ExitStatus> waitFor(std::chrono::milliseconds limit);

    // How an ending went: the status, and whether this process's kill is what ended it.
    struct Ending {
        ExitStatus status;
        bool killed = false;
    };
    // Asks it to end with `first` (SIGTERM, say; 0: nothing is sent), waits `grace`, then kills
    // it (with its group, when it leads one). From the moment `hurry` (when given) says so, the grace ends `hurriedGrace` later at
    // the latest.
    Ending endWithin(int first, std::chrono::milliseconds grace, const std::function<bool()>& hurry = {},
                     std::chrono::milliseconds hurriedGrace = std::chrono::milliseconds(0));
    void signal(int number) const;
    bool running() const { return childPid > 0 && !finished; }

private:
    ChildProcess(pid_t pid, int in, int out, int err, int wakeRead, int wakeWrite, bool group)
        : childPid(pid), inFd(in), outFd(out), errFd(err), wakeReadFd(wakeRead), wakeWriteFd(wakeWrite), leadsGroup(group) {}

    // Sends `number` to the child, and a SIGKILL to its whole group when it leads one. Only while
    // it has not been reaped: until then its ID, and its group's, are its own.
    void send(int number) const;

    // Reaps the child if it has ended; whether it has. Never blocks.
    bool reapIfEnded();
    // Waits until `fd` can be read (or written, with `forWriting`) or the deadline; Done when it can.
    WaitOutcome waitFor(int fd, bool forWriting, Clock::time_point deadline) const;

    pid_t childPid = -1;
    int inFd = -1;
    int outFd = -1;
    int errFd = -1;
    int wakeReadFd = -1;   // cancel() writes a byte here, which every wait watches
    int wakeWriteFd = -1;
    bool leadsGroup = false;
    std::atomic<bool> cancelRequested{false};
    std::atomic<std::uint64_t> errReads{0};
    mutable std::mutex life;  // held while reaping and while signalling
    std::optional<ExitStatus> finished;
    rusage usage{};
    LineSplitter errLines;  // standard error, cut into lines as it comes
};

// Milliseconds until `deadline` for poll(2): rounded up, so that a wait never ends before its
// deadline; -1 for a deadline that is as good as never.
int pollTimeout(Clock::time_point deadline);

// write(2) with SIGPIPE held back from this thread: a pipe whose reader has gone gives EPIPE,
// and the signal the write raised is taken off the thread instead of ending the process.
ssize_t writeWithoutBrokenPipeSignal(int fd, const void* data, std::size_t size);

}  // namespace zentavo::client
