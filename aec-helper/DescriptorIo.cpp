/*
 * Turns raw descriptor calls into exact-size transfers. InputReader serves requests from its
 * buffer and goes back to the descriptor only once that is empty, while writeFully loops until the
 * last byte is out. Both retry after a signal and sleep in poll when a non-blocking descriptor is
 * not ready.
 */
#include "DescriptorIo.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zentavo::aec {

namespace {

// Blocks until `fd` is ready for `events`; false if it cannot be waited on at all.
bool waitFor(int fd, short events) {
    pollfd entry{fd, events, 0};
    for (;;) {
        // An error or hang-up also ends the wait with true; the caller's repeated read or write
        // then meets it.
        if (::poll(&entry, 1, -1) >= 0) return true;
        if (errno != EINTR) return false;
    }
}

bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

}  // namespace

InputReader::~InputReader() {
    // Fails harmlessly (ESPIPE) on pipes, whose bytes cannot be given back.
    if (end > begin) ::lseek(fd, -static_cast<off_t>(end - begin), SEEK_CUR);
}

std::size_t InputReader::read(void* destination, std::size_t size) {
    auto* out = static_cast<std::uint8_t*>(destination);
    std::size_t taken = 0;
    while (taken < size) {
        // With 5 bytes buffered and 8 wanted, the first pass copies 5 and the second refills and
        // copies 3.
        if (begin == end && !refill()) break;
        const std::size_t count = std::min(size - taken, end - begin);
        std::memcpy(out + taken, buffer.data() + begin, count);
        begin += count;
        taken += count;
    }
    return taken;
}

bool InputReader::refill() {
    // Emptied before reading, so that after a failure the destructor finds nothing to give back.
    begin = 0;
    end = 0;
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got > 0) {
            end = static_cast<std::size_t>(got);
            return true;
        }
        if (got == 0) return false;
        if (errno == EINTR) continue;
        if (wouldBlock(errno) && waitFor(fd, POLLIN)) continue;
        return false;
    }
}

bool writeFully(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        const ssize_t written = ::write(fd, bytes, size);
        if (written > 0) {
            bytes += written;
            size -= static_cast<std::size_t>(written);
            continue;
        }
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && wouldBlock(errno) && waitFor(fd, POLLOUT)) continue;
        // A write that takes 0 bytes also ends here rather than looping forever.
        return false;
    }
    return true;
}

}  // namespace zentavo::aec
