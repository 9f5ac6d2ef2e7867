#include "RunToCompletion.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace zentavo::client {

namespace {

// How long a child that has ended may keep its output streams open (a background child of its
// own holding them, say) before the run stops reading them.
constexpr std::chrono::milliseconds EXITED_STREAM_GRACE{200};

}  // namespace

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
