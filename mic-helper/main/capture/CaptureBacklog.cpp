/*
 * Turns the host's delay bound into limits for the pipe and the capture's own buffers. The bound
 * from backlogMilliseconds() goes to sizeOutputPipe(), whose result in seconds is what
 * keepNanoseconds() subtracts from the bound; resumeNanoseconds() then halves what is left. The
 * pipe must be sized first, because the system may grant a size other than the one asked for.
 */
#include "CaptureBacklog.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "zentavo/protocol/Environment.h"

namespace zentavo::mic {

namespace {

double bytesToSeconds(std::int64_t bytes) { return bytes > 0 ? static_cast<double>(bytes) / OUTPUT_BYTES_PER_SECOND : 0.0; }

std::int64_t halfBoundBytes(int boundMilliseconds) {
    // Dividing by 2000 both converts milliseconds to seconds and halves: with 4-byte floats, a
    // bound of 1000 ms gives 32000 bytes.
    return static_cast<std::int64_t>(OUTPUT_BYTES_PER_SECOND * boundMilliseconds / 2000.0);
}

double pipeSeconds(int fd, int boundMilliseconds) {
#ifdef F_GETPIPE_SZ
    const int size = ::fcntl(fd, F_GETPIPE_SZ);
    if (size <= 0) return bytesToSeconds(UNREPORTED_PIPE_BYTES);
    // The system rounds a size up to a power of two pages: the largest such size within half
    // the bound, and one page where even that is more.
    const std::int64_t wanted = halfBoundBytes(boundMilliseconds);
    // With 4096-byte pages and 32000 bytes wanted, this doubles to 16384 and stops, since 32768
    // would be too much. A pipe that is already smaller is left alone.
    std::int64_t fitting = std::max<std::int64_t>(::sysconf(_SC_PAGESIZE), 1);
    while (fitting * 2 <= wanted) fitting *= 2;
    if (size > fitting) ::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(fitting));
    // Asks again because the resize can be refused; the answer must reflect the size in force.
    return bytesToSeconds(::fcntl(fd, F_GETPIPE_SZ));
#else
    (void)fd;
    (void)boundMilliseconds;
    return bytesToSeconds(UNREPORTED_PIPE_BYTES);
#endif
}

double socketSeconds(int fd, int boundMilliseconds) {
    int size = 0;
    socklen_t length = sizeof size;
    if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &length) != 0 || size <= 0) return bytesToSeconds(UNREPORTED_PIPE_BYTES);
    const std::int64_t wanted = halfBoundBytes(boundMilliseconds);
    if (size > wanted) {
        // Linux doubles what it is asked for (for its own bookkeeping) and reports the double.
        const int asked = static_cast<int>(std::max<std::int64_t>(wanted / 2, 1));
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &asked, sizeof asked);
        // getsockopt overwrites the length, so it is set again before the second call.
        length = sizeof size;
        if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &length) != 0) return bytesToSeconds(UNREPORTED_PIPE_BYTES);
    }
    return bytesToSeconds(size);
}

}  // namespace

int backlogMilliseconds(const std::optional<std::string>& setting) {
    if (!setting || setting->empty()) return protocol::CAPTURE_BACKLOG_DEFAULT_MS;
    long long value = 0;
    const char* end = setting->data() + setting->size();
    const auto [stop, error] = std::from_chars(setting->data(), end, value);
    // The whole text must be a number: "250ms" and "+250" both stop early and give the default.
    if (stop != end) return protocol::CAPTURE_BACKLOG_DEFAULT_MS;
    // A number too large for long long still counts as one, so its sign picks the end of the
    // range.
    if (error == std::errc::result_out_of_range) return (*setting)[0] == '-' ? protocol::CAPTURE_BACKLOG_MIN_MS : protocol::CAPTURE_BACKLOG_MAX_MS;
    if (error != std::errc()) return protocol::CAPTURE_BACKLOG_DEFAULT_MS;
    return static_cast<int>(std::clamp<long long>(value, protocol::CAPTURE_BACKLOG_MIN_MS, protocol::CAPTURE_BACKLOG_MAX_MS));
}

double sizeOutputPipe(int fd, int boundMilliseconds) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return 0.0;
    if (S_ISFIFO(status.st_mode)) return pipeSeconds(fd, boundMilliseconds);
    if (S_ISSOCK(status.st_mode)) return socketSeconds(fd, boundMilliseconds);
    return 0.0;
}

std::uint64_t keepNanoseconds(int boundMilliseconds, double pipeSeconds) {
    const double bound = static_cast<double>(boundMilliseconds) / 1000.0;
    // For a 1000 ms bound and a 0.256 s pipe this keeps 0.744 s; a pipe of 0.8 s would still leave
    // 0.5 s.
    const double keep = std::max(bound - std::max(pipeSeconds, 0.0), bound / 2.0);
    return static_cast<std::uint64_t>(keep * 1e9);
}

std::uint64_t resumeNanoseconds(std::uint64_t keep) { return keep / 2; }

}  // namespace zentavo::mic
