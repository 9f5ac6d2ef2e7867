/*
 * Builds packets as strings, a header followed by the raw samples of one frame, so that tests can
 * join, cut or alter them freely.
 */
#pragma once
// Building the filter's input streams byte by byte in tests.

#include <cstring>
#include <string>

#include "zentavo/protocol/Audio.h"
#include "zentavo/protocol/Packet.h"

namespace zentavo::testing {

// The default step is a power of two, so the small ramp values are exact as floats and can be
// compared with ==.
inline protocol::Frame rampFrame(float start, float step = 1.0f / 4096.0f) {
    protocol::Frame frame{};
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = start + step * static_cast<float>(i);
    return frame;
}

inline std::string headerBytes(std::uint8_t kind, std::uint32_t count = protocol::FRAME_SAMPLES) {
    protocol::HeaderBytes header = protocol::makeHeader(protocol::PacketKind::FarEnd, count);
    // The kind is overwritten as a plain byte, so a test can also send one that PacketKind does
    // not name.
    header[0] = kind;
    return std::string(reinterpret_cast<const char*>(header.data()), header.size());
}

inline std::string payloadBytes(const protocol::Frame& frame) {
    return std::string(reinterpret_cast<const char*>(frame.data()), protocol::FRAME_BYTES);
}

inline std::string packetBytes(protocol::PacketKind kind, const protocol::Frame& frame = rampFrame(0.0f)) {
    return headerBytes(static_cast<std::uint8_t>(kind)) + payloadBytes(frame);
}

inline std::string outputHeaderBytes() {
    return std::string(reinterpret_cast<const char*>(protocol::OUTPUT_HEADER.data()), protocol::OUTPUT_HEADER.size());
}

}  // namespace zentavo::testing
