#include "StopRequests.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "AudioHardware.h"
#include "ProcessExit.h"
#include "ZentavoMicHelper.h"

namespace zentavo::mic {

namespace {

// What a signal handler may reach is only what is static: where to write the request, and
// whether the process may end at once. Lock-free atomics, which a handler may read.
std::atomic<int> signalledPipe{-1};
std::atomic<bool> signalEndsAtOnce{true};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

extern "C" void onStopSignal(int) {
    const int pipe = signalledPipe.load();
    if (signalEndsAtOnce.load() || pipe < 0) endProcessNow(EXIT_OK);
    const int saved = errno;
    const char byte = 's';
    (void)!::write(pipe, &byte, 1);  // a full pipe holds a request already
    errno = saved;
}

bool makeNonBlocking(int descriptor) {
    const int flags = ::fcntl(descriptor, F_GETFL);
    return flags >= 0 && ::fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) == 0 &&
           ::fcntl(descriptor, F_SETFD, FD_CLOEXEC) == 0;
}

}  // namespace

StopRequests::StopRequests() {
    int ends[2];
    if (::pipe(ends) != 0) return;
    if (!makeNonBlocking(ends[0]) || !makeNonBlocking(ends[1])) {
        ::close(ends[0]);
        ::close(ends[1]);
        return;
    }
    readEnd = ends[0];
    writeEnd = ends[1];
}

StopRequests::~StopRequests() {
    if (signalledPipe.load() == writeEnd) signalledPipe = -1;
    if (readEnd >= 0) ::close(readEnd);
    if (writeEnd >= 0) ::close(writeEnd);
}

void StopRequests::request() const {
    const char byte = 'r';
    if (writeEnd >= 0) (void)!::write(writeEnd, &byte, 1);
}

bool StopRequests::takeRequests() const {
    bool asked = false;
    char bytes[64];
    while (readEnd >= 0 && ::read(readEnd, bytes, sizeof bytes) > 0) asked = true;
    return asked;
}

void StopRequests::takeStopSignals(bool endAtOnce) const {
    signalEndsAtOnce = endAtOnce;
    signalledPipe = writeEnd;
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigset_t stops;
    sigemptyset(&stops);
    for (const int signal : hw::STOP_SIGNALS) {
        sigaddset(&action.sa_mask, signal);  // one handler at a time
        sigaddset(&stops, signal);
    }
    for (const int signal : hw::STOP_SIGNALS) ::sigaction(signal, &action, nullptr);
    ::pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
}

}  // namespace zentavo::mic
