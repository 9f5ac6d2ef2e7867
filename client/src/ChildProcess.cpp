#include "ChildProcess.h"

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

// Pause between two non-blocking attempts to reap, so an ending may be noticed about this much
// late.
constexpr std::chrono::milliseconds REAP_POLL{5};

// Leaves -1 behind, so a second call does nothing instead of closing a descriptor that has since
// been given the same number.
void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// The order decides conflicts: inherited entries first, then removals, then additions. With A=1
// inherited, A in unsetEnvironment and A=2 in environment, the child gets A=2. Only the first '='
// splits an entry, so "A=b=c" is A with the value "b=c"; an inherited entry without '=' is
// dropped.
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
    // A status that is neither an exit nor a death by signal is given as signal 0.
    return ExitStatus::bySignal(WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// A program run with SIGPIPE ignored: the shell's trap sets the disposition, which survives exec.
std::vector<std::string> withBrokenPipeIgnored(const std::vector<std::string>& arguments) {
    // The shell takes the first word after the script as $0 and the rest as $@, so {"/bin/x", "a
    // b"} runs /bin/x with the single argument "a b" and needs no quoting. Because of exec the
    // program keeps the shell's process ID, so signals and waits reach the program itself.
    std::vector<std::string> wrapped = {"/bin/sh", "-c", "trap '' PIPE; exec \"$0\" \"$@\""};
    wrapped.insert(wrapped.end(), arguments.begin(), arguments.end());
    return wrapped;
}

}  // namespace

int pollTimeout(Clock::time_point deadline) {
    if (deadline == Clock::time_point::max()) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    // The cap keeps the count within an int, so a caller must check the deadline again after poll
    // returns: 2.3 ms left gives 3, but 90 s left gives 60000.
    return static_cast<int>(std::min<long long>(left, 60000));
}

ssize_t writeWithoutBrokenPipeSignal(int fd, const void* data, std::size_t size) {
    sigset_t brokenPipe, previous;
    sigemptyset(&brokenPipe);
    sigaddset(&brokenPipe, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &brokenPipe, &previous);
    const ssize_t written = ::write(fd, data, size);
    // Saved now, because the signal calls below may overwrite errno and callers tell EINTR and
    // EAGAIN apart by it.
    const int error = errno;
    // Taken off only if this write raised it and it was not pending before.
    sigset_t pending;
    // If the caller already had SIGPIPE blocked, a pending one may be older than this write and is
    // left alone. sigpending is asked first because sigwait would block with nothing pending. The
    // signal must be taken before the old mask returns, or it would be delivered at that moment.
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
    if (options.ownProcessGroup) {
        posix_spawnattr_setpgroup(&attributes, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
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
    // The child makes its group before it runs the program; this does it too, so that a kill
    // sent at once cannot come before the group exists (it fails harmlessly once the child has
    // run the program).
    if (options.ownProcessGroup) ::setpgid(pid, pid);
    ChildProcess child(pid, inPipe[1], outPipe[0], errPipe[0], wake[0], wake[1], options.ownProcessGroup);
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
      leadsGroup(other.leadsGroup),
      cancelRequested(other.cancelRequested.load()),
      errReads(other.errReads.load()),
      finished(std::exchange(other.finished, std::nullopt)),
      usage(other.usage),
      errLines(std::move(other.errLines)) {}

ChildProcess::~ChildProcess() {
    closeFd(inFd);
    closeFd(outFd);
    closeFd(errFd);
    closeFd(wakeReadFd);
    closeFd(wakeWriteFd);
    if (childPid > 0 && !finished) {
        send(SIGKILL);
        wait();
    }
}

void ChildProcess::closeStdin() { closeFd(inFd); }
void ChildProcess::closeStdout() { closeFd(outFd); }

void ChildProcess::cancel() {
    // Set before the byte is written, so that a waiter woken by the pipe finds the flag already
    // true.
    cancelRequested = true;
    const char byte = 1;
    // This end is non-blocking, so repeated calls cannot hang on a full pipe. A byte that does not
    // fit is no loss: nothing here reads the pipe, so it stays readable after the first one.
    if (wakeWriteFd >= 0) [[maybe_unused]] const ssize_t ignored = ::write(wakeWriteFd, &byte, 1);
}

WaitOutcome ChildProcess::waitFor(int fd, bool forWriting, Clock::time_point deadline) const {
    for (;;) {
        if (cancelRequested) return WaitOutcome::Cancelled;
        pollfd watched[2] = {{fd, static_cast<short>(forWriting ? POLLOUT : POLLIN), 0}, {wakeReadFd, POLLIN, 0}};
        const int ready = ::poll(watched, wakeReadFd >= 0 ? 2 : 1, pollTimeout(deadline));
        if (ready < 0 && errno == EINTR) continue;
        // Checked again before the result is used, so cancellation wins over data that arrived at
        // the same time.
        if (cancelRequested) return WaitOutcome::Cancelled;
        // A hang-up or error also sets revents, so Done can mean that the next read reports the
        // end of the stream.
        if (ready > 0 && watched[0].revents != 0) return WaitOutcome::Done;
        if (ready < 0) return WaitOutcome::Ended;
        // poll may return early because of the cap in pollTimeout(), so only the clock decides a
        // time-out. A deadline already past still gets one poll, which finds data that is ready.
        if (Clock::now() >= deadline) return WaitOutcome::TimedOut;
    }
}

WaitOutcome ChildProcess::writeAll(const void* data, std::size_t size, Clock::time_point deadline) {
    const char* bytes = static_cast<const char*>(data);
    // A short write moves the pointer on and the loop sends the rest. With size 0 the result is
    // Done, even after stdin was closed.
    while (size > 0) {
        if (inFd < 0) return WaitOutcome::Ended;
        if (cancelRequested) return WaitOutcome::Cancelled;
        const ssize_t written = writeWithoutBrokenPipeSignal(inFd, bytes, size);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && errno == EAGAIN) {
            if (const WaitOutcome ready = waitFor(inFd, true, deadline); ready != WaitOutcome::Done) return ready;
            continue;
        }
        if (written <= 0) return WaitOutcome::Ended;
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return WaitOutcome::Done;
}

bool ChildProcess::writeAll(const void* data, std::size_t size) {
    return writeAll(data, size, Clock::time_point::max()) == WaitOutcome::Done;
}

WaitOutcome ChildProcess::readExactly(int fd, void* data, std::size_t size, std::size_t& done, Clock::time_point deadline) {
    char* bytes = static_cast<char*>(data);
    while (done < size) {
        if (fd < 0) return WaitOutcome::Ended;
        if (const WaitOutcome ready = waitFor(fd, false, deadline); ready != WaitOutcome::Done) return ready;
        const ssize_t got = ::read(fd, bytes + done, size - done);
        // Goes back to waitFor() instead of reading again at once, so EAGAIN does not spin. A read
        // of 0 bytes is the end of the stream.
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) return WaitOutcome::Ended;
        // After a time-out with size 10 and done 4, the next call asks for at most 6 bytes and
        // puts them at data + 4.
        done += static_cast<std::size_t>(got);
    }
    return WaitOutcome::Done;
}

bool ChildProcess::readExactly(int fd, void* data, std::size_t size) {
    std::size_t done = 0;
    return readExactly(fd, data, size, done, Clock::time_point::max()) == WaitOutcome::Done;
}

std::optional<std::string> ChildProcess::readErrLine(Clock::time_point deadline, WaitOutcome& outcome) {
    for (;;) {
        if (std::optional<std::string> line = errLines.next()) {
            outcome = WaitOutcome::Done;
            return line;
        }
        if (errFd < 0) {
            outcome = WaitOutcome::Ended;
            return std::nullopt;
        }
        if (const WaitOutcome ready = waitFor(errFd, false, deadline); ready != WaitOutcome::Done) {
            outcome = ready;
            return std::nullopt;
        }
        char chunk[4096];
        ++errReads;
        const ssize_t got = ::read(errFd, chunk, sizeof chunk);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) {
            closeFd(errFd);
            std::optional<std::string> last = errLines.finish();
            outcome = last ? WaitOutcome::Done : WaitOutcome::Ended;
            return last;
        }
        errLines.append(chunk, static_cast<std::size_t>(got));
    }
}

std::optional<std::string> ChildProcess::readErrLine() {
    // The outcome is dropped, so cancellation looks the same to the caller as the end of the
    // stream.
    WaitOutcome outcome = WaitOutcome::Done;
    return readErrLine(Clock::time_point::max(), outcome);
}

std::optional<std::string> ChildProcess::readErrLine(std::chrono::milliseconds limit) {
    WaitOutcome outcome = WaitOutcome::Done;
    return readErrLine(Clock::now() + limit, outcome);
}

bool ChildProcess::reapIfEnded() {
    // Held across wait4 and the update of `finished`, so signal() cannot act between them on an ID
    // that is already free.
    std::lock_guard lock(life);
    if (finished) return true;
    int status = 0;
    pid_t done = -1;
    do {
        done = ::wait4(childPid, &status, WNOHANG, &usage);
    } while (done < 0 && errno == EINTR);
    // wait4 gives 0 while the child still runs; then neither branch applies and the result is
    // false.
    if (done == childPid) finished = decodeWaitStatus(status);
    else if (done < 0) finished = ExitStatus{};  // not ours to wait for (any more): nothing to know
    return finished.has_value();
}

ExitStatus ChildProcess::wait() {
    // Waits without reaping, so that the reaping itself happens with the lock held.
    siginfo_t info{};
    // Blocks without the lock, so another thread can still signal the child meanwhile. A failure
    // other than EINTR falls through to the loop below, where reapIfEnded() settles the status.
    while (!finished && ::waitid(P_PID, static_cast<id_t>(childPid), &info, WEXITED | WNOWAIT) < 0) {
        if (errno != EINTR) break;
    }
    while (!reapIfEnded()) std::this_thread::sleep_for(REAP_POLL);
    return *finished;
}

std::optional<ExitStatus> ChildProcess::waitFor(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    // Tries to reap before it looks at the clock, so a limit of 0 still notices a child that has
    // ended.
    while (!reapIfEnded()) {
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(REAP_POLL);
    }
    return finished;
}

ChildProcess::Ending ChildProcess::endWithin(int first, std::chrono::milliseconds grace, const std::function<bool()>& hurry,
                                             std::chrono::milliseconds hurriedGrace) {
    if (first != 0) signal(first);
    Clock::time_point deadline = Clock::now() + grace;
    bool hurried = false;
    bool killed = false;
    while (!reapIfEnded()) {
        if (hurry && !hurried && hurry()) {
            // The minimum means that hurrying can only shorten the wait. With grace 2000 ms and
            // hurriedGrace 100 ms, a hurry at 500 ms moves the kill to 600 ms, while one at 1950
            // ms leaves it at 2000 ms. Once `hurry` has said yes it is not asked again.
            deadline = std::min(deadline, Clock::now() + hurriedGrace);
            hurried = true;
        }
        // The kill is sent once; the loop then goes on until the child is reaped, so `finished` is
        // set when it ends.
        if (!killed && Clock::now() >= deadline) {
            signal(SIGKILL);
            killed = true;
        }
        std::this_thread::sleep_for(REAP_POLL);
    }
    // Killed here only if the kill is what ended it (not an exit that came first).
    return {*finished, killed && *finished == ExitStatus::bySignal(SIGKILL)};
}

void ChildProcess::signal(int number) const {
    std::lock_guard lock(life);
    if (childPid > 0 && !finished) send(number);
}

void ChildProcess::send(int number) const {
    if (leadsGroup && number == SIGKILL && ::kill(-childPid, SIGKILL) == 0) return;
    ::kill(childPid, number);
}

}  // namespace zentavo::client
