#include "zentavo/client/ChildProcess.h"

#include <fcntl.h>
#include <pthread.h>
#include <poll.h>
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

namespace zentavo::client {

namespace {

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

// A pipe whose ends other children do not inherit (the spawn maps the ends a child needs).
bool makePipe(int (&ends)[2]) {
    if (::pipe(ends) != 0) return false;
    ::fcntl(ends[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(ends[1], F_SETFD, FD_CLOEXEC);
    return true;
}

ExitStatus decodeWaitStatus(int status) {
    if (WIFEXITED(status)) return ExitStatus::withCode(WEXITSTATUS(status));
    return ExitStatus::bySignal(WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace

std::string ExitStatus::describe() const {
    return exited ? "exit status " + std::to_string(code) : "signal " + std::to_string(signal);
}

void ignoreBrokenPipeSignal() { ::signal(SIGPIPE, SIG_IGN); }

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

std::optional<ChildProcess> ChildProcess::start(const ChildOptions& options, std::string& error) {
    if (options.arguments.empty()) {
        error = "no program given";
        return std::nullopt;
    }
    int inPipe[2], outPipe[2], errPipe[2];
    if (!makePipe(inPipe)) {
        error = std::strerror(errno);
        return std::nullopt;
    }
    if (!makePipe(outPipe) || !makePipe(errPipe)) {
        error = std::strerror(errno);
        ::close(inPipe[0]);
        ::close(inPipe[1]);
        return std::nullopt;
    }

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

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all;
    sigfillset(&all);
    if (options.keepBrokenPipeIgnored) {
        ignoreBrokenPipeSignal();
        sigdelset(&all, SIGPIPE);
    }
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> argv;
    for (const auto& argument : options.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> environment = buildEnvironment(options);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int status = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (status != 0) {
        error = options.arguments[0] + ": " + std::strerror(status);
        ::close(inPipe[1]);
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        return std::nullopt;
    }
    ChildProcess child(pid, inPipe[1], outPipe[0], errPipe[0]);
    if (options.closeStdin || options.stdinFromFd >= 0) child.closeStdin();
    return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : childPid(std::exchange(other.childPid, -1)),
      inFd(std::exchange(other.inFd, -1)),
      outFd(std::exchange(other.outFd, -1)),
      errFd(std::exchange(other.errFd, -1)),
      finished(std::exchange(other.finished, std::nullopt)),
      usage(other.usage),
      errBuffer(std::move(other.errBuffer)) {}

ChildProcess::~ChildProcess() {
    closeFd(inFd);
    closeFd(outFd);
    closeFd(errFd);
    if (childPid > 0 && !finished) {
        ::kill(childPid, SIGKILL);
        wait();
    }
}

void ChildProcess::closeStdin() { closeFd(inFd); }
void ChildProcess::closeStdout() { closeFd(outFd); }

bool ChildProcess::writeAll(const void* data, std::size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = writeWithoutBrokenPipeSignal(inFd, bytes, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

bool ChildProcess::readExactly(int fd, void* data, std::size_t size) {
    char* bytes = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t got = ::read(fd, bytes, size);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        bytes += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

std::optional<std::string> ChildProcess::readErrLine() {
    for (;;) {
        const auto newline = errBuffer.find('\n');
        if (newline != std::string::npos) {
            std::string line = errBuffer.substr(0, newline + 1);
            errBuffer.erase(0, newline + 1);
            return line;
        }
        char chunk[512];
        const ssize_t got = ::read(errFd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            if (errBuffer.empty()) return std::nullopt;
            return std::exchange(errBuffer, std::string());
        }
        errBuffer.append(chunk, static_cast<std::size_t>(got));
    }
}

std::optional<std::string> ChildProcess::readErrLine(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (errBuffer.find('\n') == std::string::npos) {
        const auto remaining =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd fd{errFd, POLLIN, 0};
        if (remaining <= 0 || ::poll(&fd, 1, static_cast<int>(remaining)) == 0) return std::nullopt;
        char chunk[512];
        const ssize_t got = ::read(errFd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        errBuffer.append(chunk, static_cast<std::size_t>(got));
    }
    return readErrLine();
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
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t done = ::wait4(childPid, &status, WNOHANG, &usage);
        if (done == childPid) {
            finished = decodeWaitStatus(status);
            return finished;
        }
        if (done < 0 && errno != EINTR) return ExitStatus{};
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void ChildProcess::signal(int number) const {
    if (childPid > 0 && !finished) ::kill(childPid, number);
}

CompletedRun runToCompletion(const ChildOptions& options, const std::string& input,
                             std::chrono::milliseconds limit) {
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
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool outOpen = true;
    bool errOpen = true;
    while (outOpen || errOpen) {
        const auto remaining =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (remaining.count() <= 0) {
            child->signal(SIGKILL);
            break;
        }
        pollfd fds[3];
        nfds_t count = 0;
        const bool feeding = child->stdinFd() >= 0;
        if (outOpen) fds[count++] = {child->stdoutFd(), POLLIN, 0};
        if (errOpen) fds[count++] = {child->stderrFd(), POLLIN, 0};
        if (feeding) fds[count++] = {child->stdinFd(), POLLOUT, 0};
        const int ready = ::poll(fds, count, static_cast<int>(std::min<long long>(remaining.count(), 100)));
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
                (fds[i].fd == child->stdoutFd() ? run.out : run.err).append(chunk, static_cast<std::size_t>(got));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                (fds[i].fd == child->stdoutFd() ? outOpen : errOpen) = false;
            }
        }
    }
    child->closeStdin();
    run.status = child->wait();
    return run;
}

}  // namespace zentavo::client
