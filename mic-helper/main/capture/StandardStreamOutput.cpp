#include "StandardStreamOutput.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "ProcessExit.h"
#include "ZentavoMicHelper.h"

namespace zentavo::mic {

namespace {

// Room kept for what a pipe could not take at once: several cycles' output, so that keeping it
// allocates nothing on the way.
constexpr std::size_t KEPT_RESERVE_BYTES = 64 * 1024;

}  // namespace

StandardStreamOutput::~StandardStreamOutput() {
    if (atOnceDescriptor >= 0) ::close(atOnceDescriptor);
}

void StandardStreamOutput::writeSamples(std::span<const float> samples) {
    if (gone) return;
    const std::span<const char> bytes(reinterpret_cast<const char*>(samples.data()), samples.size_bytes());
    bool readerThere = true;
    if (waiting) {
        readerThere = writeWaiting(bytes);
    } else if (kept.empty()) {
        // Straight from the block: only what the pipe does not take is kept.
        const std::size_t done = writeAtOnce(bytes, readerThere);
        kept.insert(kept.end(), bytes.begin() + static_cast<std::ptrdiff_t>(done), bytes.end());
    } else {
        // After what waits already.
        kept.insert(kept.end(), bytes.begin(), bytes.end());
        const std::size_t done = writeAtOnce(kept, readerThere);
        kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(done));
    }
    if (!readerThere) readerLeft();
}

bool StandardStreamOutput::writeWaiting(std::span<const char> bytes) {
    errno = 0;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), samplesStream) == bytes.size();
    const bool flushed = std::fflush(samplesStream) == 0;
    // Any other failure drops the block and goes on.
    return (written && flushed) || errno != EPIPE;
}

std::size_t StandardStreamOutput::writeAtOnce(std::span<const char> bytes, bool& readerThere) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = ::write(atOnceDescriptor, bytes.data() + done, bytes.size() - done);
        if (wrote > 0) {
            done += static_cast<std::size_t>(wrote);
        } else if (wrote < 0 && errno == EINTR) {
            continue;
        } else if (wrote < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            // Gone for good, or a failure that drops what there is, as a waiting write would.
            readerThere = errno != EPIPE;
            return bytes.size();
        } else {
            break;  // full: the rest waits
        }
    }
    return done;
}

void StandardStreamOutput::readerLeft() {
    gone = true;
    kept.clear();
    if (!readerGone) endProcessNow(EXIT_OK);
    readerGone();
}

bool StandardStreamOutput::offerWritingWithoutWaiting() {
    if (atOnceDescriptor >= 0) return true;
    const int descriptor = ::fileno(samplesStream);
    struct stat status {};
    if (descriptor < 0 || ::fstat(descriptor, &status) != 0 || !S_ISFIFO(status.st_mode)) return false;
    // Opening a pipe by its /proc entry makes a new open description of the same pipe, which can be
    // non-blocking on its own; where there is no /proc (not Linux) the output just waits.
    atOnceDescriptor = ::open(("/proc/self/fd/" + std::to_string(descriptor)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (atOnceDescriptor < 0) return false;
    kept.reserve(KEPT_RESERVE_BYTES);
    return true;
}

void StandardStreamOutput::setWaiting(bool waits) {
    if (atOnceDescriptor < 0) return;
    waiting = waits;
    if (!waiting || kept.empty() || gone) return;
    const bool readerThere = writeWaiting(kept);
    kept.clear();
    if (!readerThere) readerLeft();
}

void StandardStreamOutput::writeLine(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), linesStream);
    std::fflush(linesStream);
}

}  // namespace zentavo::mic
