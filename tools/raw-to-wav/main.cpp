// zentavo-raw-to-wav: turns a raw stream of mono 16 kHz little-endian floats, as capture-incoming
// writes it, into a WAV file that any player opens.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <string>
#include <vector>

#include "ToolCommandLine.h"
#include "WavFile.h"

namespace {

constexpr char USAGE[] =
    "usage: zentavo-raw-to-wav IN.raw OUT.wav\n"
    "  IN.raw: mono 16000 Hz 32-bit little-endian floats, as capture-incoming writes them (a file or a\n"
    "  pipe, at most 512 MiB: over two hours).\n";
constexpr char PROGRAM[] = "zentavo-raw-to-wav";
// Longer than any capture a person turns into one file to listen to.
constexpr std::size_t MAX_INPUT_BYTES = std::size_t{512} << 20;

// The whole stream at `path`, bounded; an error text when it cannot be read.
std::string readBounded(const char* path, std::string& bytes) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string("cannot read ") + path + ": " + std::strerror(errno);
    struct stat status {};
    // Opening a folder for reading succeeds and only the read would fail, so it is caught here
    // with a clearer message.
    if (::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
        ::close(fd);
        return std::string(path) + " is a folder, not a stream of samples";
    }
    char chunk[1 << 16];
    for (;;) {
        // A pipe may hand over fewer bytes than asked for, so only a result of 0 ends the stream.
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        // A signal interrupted the read before any data came; trying again loses nothing.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            // The text is built before the close, which could change errno.
            const std::string problem = std::string("cannot read ") + path + ": " + std::strerror(errno);
            ::close(fd);
            return problem;
        }
        if (got == 0) break;
        bytes.append(chunk, static_cast<std::size_t>(got));
        // Checked after each chunk, so memory use stays bounded even for a pipe that never ends;
        // the excess is at most one chunk of 65536 bytes.
        if (bytes.size() > MAX_INPUT_BYTES) {
            ::close(fd);
            return std::string(path) + " holds more than 512 MiB of samples";
        }
    }
    ::close(fd);
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    if (const auto answered = zentavo::tools::answerHelpOrVersion(argc, argv, "zentavo-raw-to-wav", USAGE)) return *answered;
    if (argc != 3) {
        std::cerr << USAGE;
        return 2;
    }
    std::string bytes;
    // An unreadable input counts as a usage error with status 2, while a failed write returns 1.
    if (const std::string problem = readBounded(argv[1], bytes); !problem.empty()) {
        std::cerr << PROGRAM << ": " << problem << "\n" << USAGE;
        return 2;
    }
    // The division rounds down, so bytes after the last whole float are left out: 10 bytes give 2
    // samples.
    std::vector<float> samples(bytes.size() / sizeof(float));
    // Copying the bytes avoids reading floats through a char pointer, which alignment and aliasing
    // rules do not allow. They are taken in the machine's own byte order.
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    const std::string problem = zentavo::tools::writeMonoWav(argv[2], samples);
    if (!problem.empty()) {
        std::cerr << PROGRAM << ": " << problem << "\n";
        return 1;
    }
    // The length comes from the sample count: 40000 samples at 16000 Hz print as 2.50 s.
    std::cout << std::fixed << std::setprecision(2)
              << samples.size() / static_cast<double>(zentavo::client::SAMPLE_RATE_HZ) << " s of audio: " << argv[2] << "\n";
    return 0;
}
