#pragma once
// The capture's clock lines turned into frame times: each line says which output sample was
// captured when; a sample's time is that of the newest line at or before it, counted on at the
// output rate. A line after a gap, a drop or a rebuild starts a new mapping from its sample on,
// since the stream itself has no break there but time has moved on. Samples before the first
// line are counted back from it.
//
// Threads: the capture's standard-error thread notes lines while the reading thread asks for
// times; the mapping holds its own lock.

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace zentavo::client {

class CaptureClock {
public:
    // One clock line. Lines come in the order of their samples; one that goes back is a new
    // mapping from there on all the same, and what came after it is forgotten.
    void note(std::uint64_t sample, std::uint64_t nanoseconds);
    // The time of `sample`; none before any line. Asking for a sample forgets the lines that
    // can no longer apply to later samples.
    std::optional<std::uint64_t> timeOf(std::uint64_t sample);
    std::uint64_t linesNoted() const;

private:
    struct Anchor {
        std::uint64_t sample;
        std::uint64_t nanoseconds;
    };
    mutable std::mutex mutex;
    std::deque<Anchor> anchors;
    std::uint64_t noted = 0;
};

}  // namespace zentavo::client
