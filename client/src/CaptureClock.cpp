#include "CaptureClock.h"

#include "SampleTimes.h"

namespace zentavo::client {

namespace {

// A reader that never asks still keeps no more than this many lines (about a minute's).
constexpr std::size_t MAX_ANCHORS = 64;

}  // namespace

void CaptureClock::note(std::uint64_t sample, std::uint64_t nanoseconds) {
    std::lock_guard lock(mutex);
    while (!anchors.empty() && anchors.back().sample >= sample) anchors.pop_back();
    anchors.push_back({sample, nanoseconds});
    if (anchors.size() > MAX_ANCHORS) anchors.pop_front();
    ++noted;
}

std::optional<std::uint64_t> CaptureClock::timeOf(std::uint64_t sample) {
    std::lock_guard lock(mutex);
    if (anchors.empty()) return std::nullopt;
    // The newest line at or before the sample; later samples need none older than it.
    while (anchors.size() > 1 && anchors[1].sample <= sample) anchors.pop_front();
    const Anchor& anchor = anchors.front();
    if (anchor.sample <= sample) {
        const std::uint64_t after = sample - anchor.sample;
        if (after > (UINT64_MAX - anchor.nanoseconds) / NANOSECONDS_PER_SAMPLE) return std::nullopt;
        return anchor.nanoseconds + after * NANOSECONDS_PER_SAMPLE;
    }
    const std::uint64_t before = anchor.sample - sample;
    if (before > anchor.nanoseconds / NANOSECONDS_PER_SAMPLE) return std::nullopt;
    return anchor.nanoseconds - before * NANOSECONDS_PER_SAMPLE;
}

std::uint64_t CaptureClock::linesNoted() const {
    std::lock_guard lock(mutex);
    return noted;
}

}  // namespace zentavo::client
