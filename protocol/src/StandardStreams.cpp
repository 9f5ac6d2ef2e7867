#include "zentavo/protocol/StandardStreams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace zentavo::protocol {

namespace {

constexpr int STANDARD_STREAMS = 3;

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

}  // namespace

bool openClosedStandardStreams() {
    for (int fd = 0; fd < STANDARD_STREAMS; ++fd) {
        if (isOpen(fd)) continue;
        // The lowest free number is taken: this one, since those below it are open by now.
        const int opened = ::open("/dev/null", O_RDWR);
        if (opened < 0) return false;
        if (opened != fd) {
            ::close(opened);
            return false;
        }
    }
    return true;
}

}  // namespace zentavo::protocol
