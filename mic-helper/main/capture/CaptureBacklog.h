#pragma once
// How much audio the capture holds for a host that does not read, and so how old the oldest
// audio a host can be handed is: the host's bound (protocol::CAPTURE_BACKLOG_VARIABLE), shared
// between the pipe to the host, which the capture cannot empty, and the capture's own ring,
// from which it drops the oldest audio once it is older than its share.

#include <cstdint>
#include <optional>
#include <string>

namespace zentavo::mic {

// What the standard output holds at most, in bytes, where the system cannot say: the size of a
// macOS pipe, which grows past it only for writes larger than it (the capture writes blocks of
// about 10 ms, 640 bytes).
inline constexpr std::int64_t UNREPORTED_PIPE_BYTES = 16384;
// Bytes per second of the capture's output: mono 16 kHz floats.
inline constexpr double OUTPUT_BYTES_PER_SECOND = 16000.0 * sizeof(float);

// The bound in milliseconds that a setting asks for: a whole decimal number, taken into the
// allowed range (protocol::CAPTURE_BACKLOG_MIN_MS to _MAX_MS); the default for no setting or one
// that is not such a number.
int backlogMilliseconds(const std::optional<std::string>& setting);

// Makes the pipe (or socket) on `fd` hold no more than half the bound where the system allows
// it, and says how many seconds of output it may hold then; 0 for what never fills (a file, a
// terminal) or cannot be looked at.
double sizeOutputPipe(int fd, int boundMilliseconds);

// How old, in nanoseconds, a buffer in the capture may be before it is dropped: the bound less
// what the pipe may hold, never less than half the bound.
std::uint64_t keepNanoseconds(int boundMilliseconds, double pipeSeconds);

// Once a buffer is older than `keep`, the capture drops buffers until one is no older than this:
// what a host a little slower than real time loses comes in a few large pieces, each reported,
// not in a line for every buffer.
std::uint64_t resumeNanoseconds(std::uint64_t keep);

}  // namespace zentavo::mic
