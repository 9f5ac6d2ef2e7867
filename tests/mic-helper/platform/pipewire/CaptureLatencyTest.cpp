/*
 * Checks how a latency given as text in milliseconds becomes a frame count at 48 kHz, and how that
 * count is written as a node's latency.
 */
#include "pipewire/CaptureLatency.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zentavo::pipewire {
namespace {

TEST(CaptureLatency, TakesWholeMillisecondsWithinBoundsAndNothingElse) {
    struct Case {
        std::string given;
        std::optional<std::uint32_t> frames;
        bool problem;
    };
    // One millisecond is 48 frames, so "10" gives 480 and the upper bound "1000" gives 48000. An
    // empty text and a refused one both leave frames unset; the problem text tells them apart, and
    // a caller that looks at frames alone would miss the refusal.
    const std::vector<Case> cases = {
        {"", std::nullopt, false},        // not set: the graph's own cycle
        {"10", 480, false},
        {"1", 48, false},
        {"1000", 48000, false},
        {"0", std::nullopt, true},
        {"1001", std::nullopt, true},
        {"-5", std::nullopt, true},
        {"10ms", std::nullopt, true},
        {" 10", std::nullopt, true},
        {"2.5", std::nullopt, true},
        {"99999999999999999999", std::nullopt, true},  // past int: refused, not wrapped
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("\"" + c.given + "\"");
        const LatencyRequest request = latencyRequest(c.given);
        EXPECT_EQ(request.frames, c.frames);
        EXPECT_EQ(!request.problem.empty(), c.problem) << request.problem;
    }
    EXPECT_EQ(nodeLatency(480), "480/48000");
}

}  // namespace
}  // namespace zentavo::pipewire
