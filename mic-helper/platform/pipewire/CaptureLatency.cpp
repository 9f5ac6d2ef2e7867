/*
 * Turns a latency given as text into a frame count at LATENCY_RATE, or into a problem to report
 * while the capture goes on without a request.
 */
#include "CaptureLatency.h"

#include <charconv>

#include "zentavo/protocol/Environment.h"

namespace zentavo::pipewire {

LatencyRequest latencyRequest(const std::string& milliseconds) {
    if (milliseconds.empty()) return {};
    int value = 0;
    const auto [end, error] = std::from_chars(milliseconds.data(), milliseconds.data() + milliseconds.size(), value);
    // The number must fill the whole text: "10ms" stops early and " 10" does not parse at all.
    if (error != std::errc() || end != milliseconds.data() + milliseconds.size() || value < protocol::CAPTURE_LATENCY_MIN_MS ||
        value > protocol::CAPTURE_LATENCY_MAX_MS) {
        return {std::nullopt, std::string(protocol::CAPTURE_LATENCY_VARIABLE) + " must be a whole number of milliseconds from " +
                                  std::to_string(protocol::CAPTURE_LATENCY_MIN_MS) + " to " +
                                  std::to_string(protocol::CAPTURE_LATENCY_MAX_MS) + ", not \"" + milliseconds +
                                  "\"; the capture keeps the graph's own cycle"};
    }
    // A millisecond is 48 frames here, so 10 would give 480, written by nodeLatency as
    // "480/48000".
    return {static_cast<std::uint32_t>(value) * (LATENCY_RATE / 1000), {}};
}

std::string nodeLatency(std::uint32_t frames) { return std::to_string(frames) + "/" + std::to_string(LATENCY_RATE); }

}  // namespace zentavo::pipewire
