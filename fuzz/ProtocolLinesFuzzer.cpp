// The protocol's line parsers and the JSON nesting measure on arbitrary text, as a host's client
// library meets whatever a helper writes: no parser crashes, what a parser accepts is written back
// by its writer to a line that parses to the same values, and the nesting measure agrees with
// itself at every limit.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zentavo/protocol/CaptureLines.h"
#include "zentavo/protocol/FilterLines.h"
#include "zentavo/protocol/JsonNesting.h"

namespace {

using namespace zentavo::protocol;

bool same(const std::optional<double>& a, const std::optional<double>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || *a == *b || (std::isnan(*a) && std::isnan(*b));
}

void checkStatistics(std::string_view text) {
    const std::optional<FilterStatistics> parsed = parseStatisticsLine(text);
    if (!parsed) return;
    // The writer rounds to two decimals: what it writes must read back to what it wrote.
    const std::string line = formatStatisticsLine(*parsed);
    const std::optional<FilterStatistics> again = parseStatisticsLine(line);
    if (!again || formatStatisticsLine(*again) != line || again->delayMs != parsed->delayMs) std::abort();
}

void checkCapture(std::string_view text) {
    const CaptureLine parsed = parseCaptureLine(text);
    if (kindName(parsed.kind) == nullptr) std::abort();
    std::string written;
    switch (parsed.kind) {
        case CaptureLine::Kind::TapFormat: written = tapFormatLine(parsed.rateHz, parsed.channels); break;
        case CaptureLine::Kind::RateChanged: written = rateChangedLine(parsed.rateHz); break;
        case CaptureLine::Kind::Excluding:
            if (parsed.excludedObjects < 0 || parsed.requestedPids < 0) std::abort();
            written = excludingLine(static_cast<std::size_t>(parsed.excludedObjects),
                                    static_cast<std::size_t>(parsed.requestedPids), parsed.mute);
            break;
        default: return;
    }
    const CaptureLine again = parseCaptureLine(written);
    if (again.kind != parsed.kind || !same(again.rateHz, parsed.rateHz) || again.channels != parsed.channels ||
        again.excludedObjects != parsed.excludedObjects || again.requestedPids != parsed.requestedPids ||
        again.mute != parsed.mute) {
        std::abort();
    }
}

void checkNesting(std::string_view text) {
    const int unbounded = jsonNestingDepth(text, 1 << 20);
    for (const int limit : {0, 1, 2, 16, 64}) {
        const int bounded = jsonNestingDepth(text, limit);
        // Up to the limit the depth is exact; past it, only "deeper than the limit".
        if (unbounded <= limit ? bounded != unbounded : bounded <= limit) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    checkStatistics(text);
    checkCapture(text);
    checkNesting(text);
    return 0;
}
