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
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zentavo/client/CancelToken.h"

namespace zentavo::client {

using Clock = std::chrono::steady_clock;

struct ExitStatus {
    bool exited = false;  // ended by exit(); otherwise ended by `signal`
    int code = -1;
    int signal = 0;

    bool operator==(const ExitStatus&) const = default;
    static ExitStatus withCode(int code) { return {true, code, 0}; }
    static ExitStatus bySignal(int signal) { return {false, -1, signal}; }
    std::string describe() const;
};

struct ChildOptions {
    std::vector<std::string> arguments;              // arguments[0] is the program path
    std::map<std::string, std::string> environment;  // set on top of this process's
    std::vector<std::string> unsetEnvironment;       // removed from this process's
    bool closeStdin = false;                         // child reads /dev/null
    int stdinFromFd = -1;                            // child reads this descriptor instead
    bool nonBlockingStdin = false;                   // the child's ends of its pipes are
    bool nonBlockingStdout = false;                  // non-blocking, as some hosts leave them
    bool keepBrokenPipeIgnored = false;              // child starts with SIGPIPE ignored (this process's own handling is untouched)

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

// How a wait for the child's output ended.
enum class ReadOutcome {
    Done,       // all that was asked for has come
    Ended,      // the stream ended first
    TimedOut,   // the deadline passed first; what came so far is kept
    Cancelled,  // cancel() was called
};

// The longest standard-error line kept whole; the rest of a longer line is dropped.
inline constexpr std::size_t MAX_LINE_BYTES = 4096;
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

    // Makes every wait for output, now and later, end at once with ReadOutcome::Cancelled. Safe
    // to call from any thread, also while another thread waits.
    void cancel();
    bool cancelled() const { return cancelRequested.load(); }

    // Writes all bytes to the child's standard input, waiting while the pipe is full until
    // `deadline`: Done, Ended (the child stopped reading), TimedOut or Cancelled. A write of at
    // most PIPE_BUF bytes (one packet) is never split: it is all written, or not at all. Safe to
    // call from one thread while another reads the child's output.
    ReadOutcome writeAll(const void* data, std::size_t size, Clock::time_point deadline);
    // The same, waiting as long as it takes; false when the child stopped reading.
    bool writeAll(const void* data, std::size_t size);
    // Reads into data[done..size) until all has come; `done` carries the progress across calls,
    // so a read that timed out can be taken up again without losing bytes.
    ReadOutcome readExactly(int fd, void* data, std::size_t size, std::size_t& done, Clock::time_point deadline);
    // Reads exactly `size` bytes, waiting as long as it takes; false at the stream's end first.
    bool readExactly(int fd, void* data, std::size_t size);

    // The next standard-error line (with its newline; the last may lack one), cut at
    // MAX_LINE_BYTES. `outcome` says why there is none.
    std::optional<std::string> readErrLine(Clock::time_point deadline, ReadOutcome& outcome);
    // The next line, waiting as long as it takes; absent at the end of the stream.
    std::optional<std::string> readErrLine();
    // The next line; absent too when no whole line has come within `limit`.
    std::optional<std::string> readErrLine(std::chrono::milliseconds limit);

    ExitStatus wait();
    // What the child used (CPU times, peak resident memory), once it has been waited for.
    const rusage& resourceUsage() const { return usage; }
    // Waits at most `limit`; absent if the child is still running then.
    std::optional<ExitStatus> waitFor(std::chrono::milliseconds limit);
    // Asks it to end with `first` (SIGTERM, say), waits `grace`, then kills it.
    ExitStatus endWithin(int first, std::chrono::milliseconds grace);
    void signal(int number) const;
    bool running() const { return childPid > 0 && !finished; }

private:
    ChildProcess(pid_t pid, int in, int out, int err, int wakeRead, int wakeWrite)
        : childPid(pid), inFd(in), outFd(out), errFd(err), wakeReadFd(wakeRead), wakeWriteFd(wakeWrite) {}

    // Waits until `fd` can be read (or written, with `forWriting`) or the deadline; Done when it can.
    ReadOutcome waitFor(int fd, bool forWriting, Clock::time_point deadline) const;

    pid_t childPid = -1;
    int inFd = -1;
    int outFd = -1;
    int errFd = -1;
    int wakeReadFd = -1;   // cancel() writes a byte here, which every wait watches
    int wakeWriteFd = -1;
    std::atomic<bool> cancelRequested{false};
    std::optional<ExitStatus> finished;
    rusage usage{};
    std::string errBuffer;        // bytes of standard error not yet handed out as lines
    std::size_t errScanned = 0;   // how much of errBuffer is known to hold no newline
    bool droppingLine = false;    // the rest of an over-long line is being dropped
};

struct CompletedRun {
    std::string out;
    std::string err;  // its last MAX_KEPT_ERR_BYTES bytes
    ExitStatus status;
    bool outOverflowed = false;  // standard output passed its limit: the child was killed
    bool timedOut = false;       // the time limit passed: the child was killed
    bool cancelled = false;      // the token was cancelled: the child was killed
};

inline constexpr std::size_t MAX_KEPT_ERR_BYTES = 64 * 1024;

// Runs the child to its end: feeds `input` to its standard input (then closes it) while collecting
// both output streams. Stops feeding when the child stops reading. A child still running after
// `limit`, or writing more than `maxOutput` bytes to standard output, is killed, and so is one
// whose `cancel` token is cancelled (within a tenth of a second).
CompletedRun runToCompletion(const ChildOptions& options, const std::string& input,
                             std::chrono::milliseconds limit = std::chrono::seconds(60),
                             std::size_t maxOutput = std::size_t{64} << 20, const CancelToken& cancel = CancelToken());

// write(2) with SIGPIPE held back from this thread: a pipe whose reader has gone gives EPIPE,
// and the signal the write raised is taken off the thread instead of ending the process.
ssize_t writeWithoutBrokenPipeSignal(int fd, const void* data, std::size_t size);

}  // namespace zentavo::client
