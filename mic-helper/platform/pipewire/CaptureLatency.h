#pragma once
// The cycle a capture asks the PipeWire graph for. By default none: the tap takes the graph's
// cycle as it is (as pw-record does), so the server and every player wake no more often for it.
// A host that wants its audio in smaller steps names a cycle in milliseconds
// (ZENTAVO_CAPTURE_LATENCY_MS); the graph then runs that short for everyone while the capture
// lasts, which costs the server's and every player's wake-ups in proportion.

#include <cstdint>
#include <optional>
#include <string>

namespace zentavo::pipewire {

// The rate the request is written at: the server scales it to the graph's own rate and rounds it
// down to a power of two.
inline constexpr std::uint32_t LATENCY_RATE = 48000;

struct LatencyRequest {
    std::optional<std::uint32_t> frames;  // at LATENCY_RATE; none: the graph's own cycle
    std::string problem;                  // why a value given is not taken; empty when it is
};

// What the variable's value asks for: nothing when it is empty, else a whole number of
// milliseconds within the protocol's bounds (anything else is left with a problem).
LatencyRequest latencyRequest(const std::string& milliseconds);

// node.latency for it: "<frames>/48000".
std::string nodeLatency(std::uint32_t frames);

}  // namespace zentavo::pipewire
