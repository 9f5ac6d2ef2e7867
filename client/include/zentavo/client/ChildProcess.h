#pragma once
// Starting one of the helper programs as a child process with its standard streams as pipes,
// the way a host application does: POSIX process spawning, nothing else. Writes to a child that
// has stopped reading fail with an error here; they never raise SIGPIPE in the host.

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zentavo::client {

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
    std::vector<std::string> arguments;                       // arguments[0] is the program path
    std::map<std::string, std::string> environment;           // set on top of this process's
    std::vector<std::string> unsetEnvironment;                // removed from this process's
    bool closeStdin = false;                                   // child reads /dev/null
    int stdinFromFd = -1;                                      // child reads this descriptor instead
    bool nonBlockingStdin = false;                             // the child's ends of its pipes are
    bool nonBlockingStdout = false;                            // non-blocking, as some hosts leave them
    bool keepBrokenPipeIgnored = false;                        // child starts with SIGPIPE ignored

    static ChildOptions command(std::vector<std::string> arguments) {
        ChildOptions options;
        options.arguments = std::move(arguments);
        return options;
    }
};

class ChildProcess {
public:
    // Starts the child with pipes on all three streams. The child starts with every signal at
    // its default action, whatever this process ignores (but SIGPIPE when keepBrokenPipeIgnored
    // is set: then this process ignores it too, and the child inherits that). Absent, with
    // `error` set, on failure.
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

    // Writes all bytes to the child's standard input; false when the child stopped reading.
    // Safe to call from one thread while another reads the child's output.
    bool writeAll(const void* data, std::size_t size);
    // Reads exactly `size` bytes from the child's standard output; false at its end first.
    bool readExactly(int fd, void* data, std::size_t size);
    // Reads standard error up to and including the next newline; absent at its end.
    std::optional<std::string> readErrLine();
    // The same, but absent too when no whole line has come within `limit`.
    std::optional<std::string> readErrLine(std::chrono::milliseconds limit);

    ExitStatus wait();
    // What the child used (CPU times, peak resident memory), once it has been waited for.
    const rusage& resourceUsage() const { return usage; }
    // Waits at most `limit`; absent if the child is still running then.
    std::optional<ExitStatus> waitFor(std::chrono::milliseconds limit);
    void signal(int number) const;

private:
    ChildProcess(pid_t pid, int in, int out, int err) : childPid(pid), inFd(in), outFd(out), errFd(err) {}

    pid_t childPid = -1;
    int inFd = -1;
    int outFd = -1;
    int errFd = -1;
    std::optional<ExitStatus> finished;
    rusage usage{};
    std::string errBuffer;
};

struct CompletedRun {
    std::string out;
    std::string err;
    ExitStatus status;
};

// Runs the child to its end: feeds `input` to its standard input (then closes it) while collecting
// both output streams. Stops feeding when the child stops reading. A child still running after
// `limit` is killed (the status then shows the kill signal).
CompletedRun runToCompletion(const ChildOptions& options, const std::string& input,
                             std::chrono::milliseconds limit = std::chrono::seconds(60));

// Makes writes to pipes whose reader has gone fail with EPIPE here instead of ending this process,
// for the whole process (the writes of this library need no such help).
void ignoreBrokenPipeSignal();

// write(2) with SIGPIPE held back from this thread: a pipe whose reader has gone gives EPIPE,
// and the signal the write raised is taken off the thread instead of ending the process.
ssize_t writeWithoutBrokenPipeSignal(int fd, const void* data, std::size_t size);

}  // namespace zentavo::client
