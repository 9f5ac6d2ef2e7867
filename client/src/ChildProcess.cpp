#include "zentavo/client/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

extern char** environ;

// glibc from 2.34 can close every descriptor above the child's streams as a spawn action; macOS
// has POSIX_SPAWN_CLOEXEC_DEFAULT for the same.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
#define CHILD_CLOSES_FROM_THREE 1
#else
#define CHILD_CLOSES_FROM_THREE 0
#endif

namespace zentavo::client {

namespace {

constexpr std::chrono::milliseconds REAP_POLL{5};
constexpr std::chrono::milliseconds EXITED_STREAM_GRACE{200};

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

std::vector<std::string> buildEnvironment(const ChildOptions& options) {
    std::map<std::string, std::string> merged;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string text(*entry);
        const auto equals = text.find('=');
        if (equals != std::string::npos) merged[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& name : options.unsetEnvironment) merged.erase(name);
    for (const auto& [name, value] : options.environment) merged[name] = value;
    std::vector<std::string> result;
    for (const auto& [name, value] : merged) result.push_back(name + "=" + value);
    return result;
}

// A pipe whose ends no other child inherits: close-on-exec from the moment it exists where the
// system can (pipe2); on macOS every spawn here closes all but the child's own streams anyway.
bool makePipe(int (&ends)[2]) {
#if defined(__linux__)
    return ::pipe2(ends, O_CLOEXEC) == 0;
#else
    if (::pipe(ends) != 0) return false;
    ::fcntl(ends[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(ends[1], F_SETFD, FD_CLOEXEC);
    return true;
#endif
}

void closePipe(int (&ends)[2]) {
    closeFd(ends[0]);
    closeFd(ends[1]);
}

ExitStatus decodeWaitStatus(int status) {
    if (WIFEXITED(status)) return ExitStatus::withCode(WEXITSTATUS(status));
    return ExitStatus::bySignal(WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// Milliseconds until `deadline` for poll(2): rounded up, so that a wait never ends before its
// deadline; -1 for a deadline that is as good as never.
int pollTimeout(Clock::time_point deadline) {
    if (deadline == Clock::time_point::max()) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return static_cast<int>(std::min<long long>(left, 60000));
}

// A program run with SIGPIPE ignored: the shell's trap sets the disposition, which survives exec.
std::vector<std::string> withBrokenPipeIgnored(const std::vector<std::string>& arguments) {
    std::vector<std::string> wrapped = {"/bin/sh", "-c", "trap '' PIPE; exec \"$0\" \"$@\""};
    wrapped.insert(wrapped.end(), arguments.begin(), arguments.end());
    return wrapped;
}

}  // namespace

std::string ExitStatus::describe() const {
    return exited ? "exit status " + std::to_string(code) : "signal " + std::to_string(signal);
}

ssize_t writeWithoutBrokenPipeSignal(int fd, const void* data, std::size_t size) {
    sigset_t brokenPipe, previous;
    sigemptyset(&brokenPipe);
    sigaddset(&brokenPipe, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &brokenPipe, &previous);
    const ssize_t written = ::write(fd, data, size);
    const int error = errno;
    // Taken off only if this write raised it and it was not pending before.
    sigset_t pending;
    if (written < 0 && error == EPIPE && !sigismember(&previous, SIGPIPE) && ::sigpending(&pending) == 0 &&
        sigismember(&pending, SIGPIPE) == 1) {
        int taken = 0;
        ::sigwait(&brokenPipe, &taken);
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    return written;
}

std::optional<std::string> spawnMisuse(const ChildOptions& options) {
    const auto holdsNul = [](const std::string& text) { return text.find('\0') != std::string::npos; };
    for (const std::string& argument : options.arguments) {
        if (holdsNul(argument)) return "an argument holds a NUL byte";
    }
    for (const auto& [name, value] : options.environment) {
        if (holdsNul(name) || holdsNul(value)) return "an environment entry holds a NUL byte";
        if (name.empty() || name.find('=') != std::string::npos) return "an environment name is empty or holds '='";
    }
    struct sigaction childSignal {};
    if (::sigaction(SIGCHLD, nullptr, &childSignal) == 0 &&
        (childSignal.sa_handler == SIG_IGN || (childSignal.sa_flags & SA_NOCLDWAIT) != 0)) {
        return "this process ignores SIGCHLD (or sets SA_NOCLDWAIT), so the system reaps the helpers itself and "
               "their exit statuses are lost; leave SIGCHLD at its default or handle it";
    }
    return std::nullopt;
}

std::optional<ChildProcess> ChildProcess::start(const ChildOptions& options, std::string& error) {
    if (options.arguments.empty()) {
        error = "no program given";
        return std::nullopt;
    }
    if (const std::optional<std::string> misuse = spawnMisuse(options)) {
        error = *misuse;
        return std::nullopt;
    }
    int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1}, wake[2] = {-1, -1};
    if (!makePipe(inPipe) || !makePipe(outPipe) || !makePipe(errPipe) || !makePipe(wake)) {
        error = std::strerror(errno);
        for (int(*ends)[2] : {&inPipe, &outPipe, &errPipe, &wake}) closePipe(*ends);
        return std::nullopt;
    }
    ::fcntl(wake[1], F_SETFL, ::fcntl(wake[1], F_GETFL) | O_NONBLOCK);
    if (options.nonBlockingStdin) ::fcntl(inPipe[0], F_SETFL, ::fcntl(inPipe[0], F_GETFL) | O_NONBLOCK);
    if (options.nonBlockingStdout) ::fcntl(outPipe[1], F_SETFL, ::fcntl(outPipe[1], F_GETFL) | O_NONBLOCK);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.stdinFromFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, options.stdinFromFd, 0);
    } else if (options.closeStdin) {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    } else {
        posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    }
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
#if CHILD_CLOSES_FROM_THREE
    // Last, after the streams are in place: the child keeps its three streams and nothing else,
    // even descriptors that other code in the host opened without close-on-exec a moment ago.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
#if defined(__APPLE__)
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;  // the child gets its three streams and nothing else
#endif
    posix_spawnattr_setflags(&attributes, flags);

    const std::vector<std::string> arguments =
        options.keepBrokenPipeIgnored ? withBrokenPipeIgnored(options.arguments) : options.arguments;
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> environment = buildEnvironment(options);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int status = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    closeFd(inPipe[0]);
    closeFd(outPipe[1]);
    closeFd(errPipe[1]);
    if (status != 0) {
        error = options.arguments[0] + ": " + std::strerror(status);
        for (int(*ends)[2] : {&inPipe, &outPipe, &errPipe, &wake}) closePipe(*ends);
        return std::nullopt;
    }
    ChildProcess child(pid, inPipe[1], outPipe[0], errPipe[0], wake[0], wake[1]);
    if (options.closeStdin || options.stdinFromFd >= 0) child.closeStdin();
    return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : childPid(std::exchange(other.childPid, -1)),
      inFd(std::exchange(other.inFd, -1)),
      outFd(std::exchange(other.outFd, -1)),
      errFd(std::exchange(other.errFd, -1)),
      wakeReadFd(std::exchange(other.wakeReadFd, -1)),
      wakeWriteFd(std::exchange(other.wakeWriteFd, -1)),
      cancelRequested(other.cancelRequested.load()),
      finished(std::exchange(other.finished, std::nullopt)),
      usage(other.usage),
      errBuffer(std::move(other.errBuffer)),
      errScanned(other.errScanned),
      droppingLine(other.droppingLine) {}

ChildProcess::~ChildProcess() {
    closeFd(inFd);
    closeFd(outFd);
    closeFd(errFd);
    closeFd(wakeReadFd);
    closeFd(wakeWriteFd);
    if (childPid > 0 && !finished) {
        ::kill(childPid, SIGKILL);
        wait();
    }
}

void ChildProcess::closeStdin() { closeFd(inFd); }
void ChildProcess::closeStdout() { closeFd(outFd); }

void ChildProcess::cancel() {
    cancelRequested = true;
    const char byte = 1;
    if (wakeWriteFd >= 0) [[maybe_unused]] const ssize_t ignored = ::write(wakeWriteFd, &byte, 1);
}

ReadOutcome ChildProcess::waitFor(int fd, bool forWriting, Clock::time_point deadline) const {
    for (;;) {
        if (cancelRequested) return ReadOutcome::Cancelled;
        pollfd watched[2] = {{fd, static_cast<short>(forWriting ? POLLOUT : POLLIN), 0}, {wakeReadFd, POLLIN, 0}};
        const int ready = ::poll(watched, wakeReadFd >= 0 ? 2 : 1, pollTimeout(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (cancelRequested) return ReadOutcome::Cancelled;
        if (ready > 0 && watched[0].revents != 0) return ReadOutcome::Done;
        if (ready < 0) return ReadOutcome::Ended;
        if (Clock::now() >= deadline) return ReadOutcome::TimedOut;
    }
}

ReadOutcome ChildProcess::writeAll(const void* data, std::size_t size, Clock::time_point deadline) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        if (inFd < 0) return ReadOutcome::Ended;
        if (cancelRequested) return ReadOutcome::Cancelled;
        const ssize_t written = writeWithoutBrokenPipeSignal(inFd, bytes, size);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && errno == EAGAIN) {
            if (const ReadOutcome ready = waitFor(inFd, true, deadline); ready != ReadOutcome::Done) return ready;
            continue;
        }
        if (written <= 0) return ReadOutcome::Ended;
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return ReadOutcome::Done;
}

bool ChildProcess::writeAll(const void* data, std::size_t size) {
    return writeAll(data, size, Clock::time_point::max()) == ReadOutcome::Done;
}

ReadOutcome ChildProcess::readExactly(int fd, void* data, std::size_t size, std::size_t& done, Clock::time_point deadline) {
    char* bytes = static_cast<char*>(data);
    while (done < size) {
        if (fd < 0) return ReadOutcome::Ended;
        if (const ReadOutcome ready = waitFor(fd, false, deadline); ready != ReadOutcome::Done) return ready;
        const ssize_t got = ::read(fd, bytes + done, size - done);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) return ReadOutcome::Ended;
        done += static_cast<std::size_t>(got);
    }
    return ReadOutcome::Done;
}

bool ChildProcess::readExactly(int fd, void* data, std::size_t size) {
    std::size_t done = 0;
    return readExactly(fd, data, size, done, Clock::time_point::max()) == ReadOutcome::Done;
}

std::optional<std::string> ChildProcess::readErrLine(Clock::time_point deadline, ReadOutcome& outcome) {
    for (;;) {
        // Only the bytes not yet searched are searched: a flood without newlines costs linear time.
        const auto newline = errBuffer.find('\n', errScanned);
        if (newline != std::string::npos) {
            std::string line = errBuffer.substr(0, newline + 1);
            errBuffer.erase(0, newline + 1);
            errScanned = 0;
            if (std::exchange(droppingLine, false)) continue;  // the tail of an over-long line
            outcome = ReadOutcome::Done;
            return line;
        }
        errScanned = errBuffer.size();
        if (errBuffer.size() >= MAX_LINE_BYTES) {
            // A line longer than any the helpers write: its start is handed out, the rest dropped.
            std::string line = errBuffer.substr(0, MAX_LINE_BYTES) + "\n";
            errBuffer.clear();
            errScanned = 0;
            if (!std::exchange(droppingLine, true)) {
                outcome = ReadOutcome::Done;
                return line;
            }
            continue;
        }
        if (errFd < 0) {
            outcome = ReadOutcome::Ended;
            return std::nullopt;
        }
        if (const ReadOutcome ready = waitFor(errFd, false, deadline); ready != ReadOutcome::Done) {
            outcome = ready;
            return std::nullopt;
        }
        char chunk[4096];
        const ssize_t got = ::read(errFd, chunk, sizeof chunk);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) {
            closeFd(errFd);
            if (errBuffer.empty() || std::exchange(droppingLine, false)) {
                errBuffer.clear();
                outcome = ReadOutcome::Ended;
                return std::nullopt;
            }
            std::string line = std::exchange(errBuffer, std::string());
            errScanned = 0;
            outcome = ReadOutcome::Done;
            return line;
        }
        errBuffer.append(chunk, static_cast<std::size_t>(got));
    }
}

std::optional<std::string> ChildProcess::readErrLine() {
    ReadOutcome outcome = ReadOutcome::Done;
    return readErrLine(Clock::time_point::max(), outcome);
}

std::optional<std::string> ChildProcess::readErrLine(std::chrono::milliseconds limit) {
    ReadOutcome outcome = ReadOutcome::Done;
    return readErrLine(Clock::now() + limit, outcome);
}

ExitStatus ChildProcess::wait() {
    if (finished) return *finished;
    int status = 0;
    while (::wait4(childPid, &status, 0, &usage) < 0) {
        if (errno != EINTR) return ExitStatus{};
    }
    finished = decodeWaitStatus(status);
    return *finished;
}

std::optional<ExitStatus> ChildProcess::waitFor(std::chrono::milliseconds limit) {
    if (finished) return finished;
    const auto deadline = Clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t done = ::wait4(childPid, &status, WNOHANG, &usage);
        if (done == childPid) {
            finished = decodeWaitStatus(status);
            return finished;
        }
        if (done < 0 && errno != EINTR) return ExitStatus{};
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(REAP_POLL);
    }
}

ExitStatus ChildProcess::endWithin(int first, std::chrono::milliseconds grace) {
    if (finished) return *finished;
    signal(first);
    if (const std::optional<ExitStatus> status = waitFor(grace)) return *status;
    signal(SIGKILL);
    return wait();
}

void ChildProcess::signal(int number) const {
    if (childPid > 0 && !finished) ::kill(childPid, number);
}

CompletedRun runToCompletion(const ChildOptions& options, const std::string& input, std::chrono::milliseconds limit,
                             std::size_t maxOutput, const CancelToken& cancel) {
    CompletedRun run;
    std::string error;
    std::optional<ChildProcess> child = ChildProcess::start(options, error);
    if (!child) {
        run.err = error;
        return run;
    }
    const int inFd = child->stdinFd();
    if (inFd >= 0) ::fcntl(inFd, F_SETFL, ::fcntl(inFd, F_GETFL) | O_NONBLOCK);
    std::size_t fed = 0;
    if (input.empty()) child->closeStdin();
    const auto deadline = Clock::now() + limit;
    bool outOpen = true;
    bool errOpen = true;
    std::optional<Clock::time_point> exitedAt;
    while (outOpen || errOpen) {
        // A child that has ended while another process (a wrapper's background child, say) holds
        // its streams open is waited for no longer than it takes to read what it wrote.
        if (!exitedAt && child->waitFor(std::chrono::milliseconds(0))) exitedAt = Clock::now();
        if (exitedAt && Clock::now() - *exitedAt > EXITED_STREAM_GRACE) break;
        if (Clock::now() >= deadline) {
            run.timedOut = true;
            child->signal(SIGKILL);
            break;
        }
        if (cancel.cancelled()) {
            run.cancelled = true;
            child->signal(SIGKILL);
            break;
        }
        pollfd fds[3];
        nfds_t count = 0;
        const bool feeding = child->stdinFd() >= 0;
        if (outOpen) fds[count++] = {child->stdoutFd(), POLLIN, 0};
        if (errOpen) fds[count++] = {child->stderrFd(), POLLIN, 0};
        if (feeding) fds[count++] = {child->stdinFd(), POLLOUT, 0};
        const int ready = ::poll(fds, count, std::min(pollTimeout(deadline), 100));
        if (ready < 0 && errno != EINTR) break;
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].events == POLLOUT) {
                const ssize_t written = writeWithoutBrokenPipeSignal(fds[i].fd, input.data() + fed, input.size() - fed);
                if (written > 0) fed += static_cast<std::size_t>(written);
                if ((written < 0 && errno != EAGAIN && errno != EINTR) || fed == input.size()) child->closeStdin();
                continue;
            }
            char chunk[65536];
            const ssize_t got = ::read(fds[i].fd, chunk, sizeof chunk);
            if (got > 0) {
                if (fds[i].fd == child->stdoutFd()) {
                    run.out.append(chunk, static_cast<std::size_t>(got));
                } else {
                    run.err.append(chunk, static_cast<std::size_t>(got));
                    if (run.err.size() > MAX_KEPT_ERR_BYTES) run.err.erase(0, run.err.size() - MAX_KEPT_ERR_BYTES);
                }
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                (fds[i].fd == child->stdoutFd() ? outOpen : errOpen) = false;
            }
        }
        if (run.out.size() > maxOutput) {
            run.outOverflowed = true;
            run.out.resize(maxOutput);
            child->signal(SIGKILL);
            break;
        }
    }
    child->closeStdin();
    // A child whose streams another process still holds open (a wrapper's background child, say)
    // has ended all the same: only the child itself is waited for, and never past the deadline.
    if (!run.cancelled && !child->waitFor(std::chrono::milliseconds(std::max<long long>(pollTimeout(deadline), 0)))) {
        run.timedOut = true;
        child->signal(SIGKILL);
    }
    run.status = child->wait();
    return run;
}

}  // namespace zentavo::client
