#pragma once
// Building the filter's input streams byte by byte in tests.

#include <cstring>
#include <string>

#include "FilterProtocol.h"

namespace zentavo::testing {

inline aec::Frame rampFrame(float start, float step = 1.0f / 4096.0f) {
    aec::Frame frame{};
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = start + step * static_cast<float>(i);
    return frame;
}

inline std::string headerBytes(std::uint8_t kind, std::uint32_t count = aec::FRAME_SAMPLES) {
    aec::HeaderBytes header = aec::makeHeader(aec::PacketKind::FarEnd, count);
    header[0] = kind;
    return std::string(reinterpret_cast<const char*>(header.data()), header.size());
}

inline std::string payloadBytes(const aec::Frame& frame) {
    return std::string(reinterpret_cast<const char*>(frame.data()), aec::FRAME_BYTES);
}

inline std::string packetBytes(aec::PacketKind kind, const aec::Frame& frame = rampFrame(0.0f)) {
    return headerBytes(static_cast<std::uint8_t>(kind)) + payloadBytes(frame);
}

inline std::string outputHeaderBytes() {
    return std::string(reinterpret_cast<const char*>(aec::OUTPUT_HEADER.data()), aec::OUTPUT_HEADER.size());
}

}  // namespace zentavo::testing
