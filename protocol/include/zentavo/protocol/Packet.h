#pragma once
// The framed stream between a host and ZentavoAecHelper: an 8-byte header (kind byte, three
// unused bytes, little-endian 32-bit sample count) followed, but for the end packet, by one frame.

#include <array>
#include <cstddef>
#include <cstdint>

#include "zentavo/protocol/Audio.h"

namespace zentavo::protocol {

inline constexpr std::size_t HEADER_BYTES = 8;

enum class PacketKind : std::uint8_t {
    FarEnd = 1,   // host to filter: what the computer plays
    NearEnd = 2,  // host to filter: what the microphone hears
    Output = 3,   // filter to host: one cleaned near-end frame
    End = 4,      // host to filter: header alone, the stream ends
};

using HeaderBytes = std::array<std::uint8_t, HEADER_BYTES>;

// A whole packet as it travels, header and frame side by side: one contiguous block.
struct Packet {
    HeaderBytes header;
    Frame frame;
};
static_assert(sizeof(Packet) == HEADER_BYTES + FRAME_BYTES && offsetof(Packet, frame) == HEADER_BYTES,
              "a packet is its header followed directly by its frame");

inline constexpr std::uint8_t headerKind(const HeaderBytes& header) { return header[0]; }

inline constexpr std::uint32_t headerSampleCount(const HeaderBytes& header) {
    return static_cast<std::uint32_t>(header[4]) | static_cast<std::uint32_t>(header[5]) << 8 |
           static_cast<std::uint32_t>(header[6]) << 16 | static_cast<std::uint32_t>(header[7]) << 24;
}

// A header as it is written: the unused bytes are zero.
inline constexpr HeaderBytes makeHeader(PacketKind kind, std::uint32_t sampleCount = FRAME_SAMPLES) {
    return {static_cast<std::uint8_t>(kind),
            0,
            0,
            0,
            static_cast<std::uint8_t>(sampleCount),
            static_cast<std::uint8_t>(sampleCount >> 8),
            static_cast<std::uint8_t>(sampleCount >> 16),
            static_cast<std::uint8_t>(sampleCount >> 24)};
}

// The header of every output packet: kind 3, zero padding, count 160.
inline constexpr HeaderBytes OUTPUT_HEADER = makeHeader(PacketKind::Output);

}  // namespace zentavo::protocol
