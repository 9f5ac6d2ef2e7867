#pragma once
// The framed stream between the host and the filter: an 8-byte header (kind byte, three unused
// bytes, little-endian 32-bit sample count) followed by one 10 ms frame of mono 16 kHz floats.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace zentavo::aec {

static_assert(std::endian::native == std::endian::little,
              "frames travel as the in-memory form of little-endian floats");

inline constexpr int SAMPLE_RATE_HZ = 16000;
inline constexpr std::size_t FRAME_SAMPLES = 160;
inline constexpr std::size_t HEADER_BYTES = 8;
inline constexpr std::size_t PAYLOAD_BYTES = FRAME_SAMPLES * sizeof(float);

enum class PacketKind : std::uint8_t {
    FarEnd = 1,
    NearEnd = 2,
    Output = 3,
    End = 4,
};

using HeaderBytes = std::array<std::uint8_t, HEADER_BYTES>;
using Frame = std::array<float, FRAME_SAMPLES>;

// A whole packet as it travels, header and frame side by side, so that an output packet is one
// contiguous block of 648 bytes.
struct Packet {
    HeaderBytes header;
    Frame frame;
};
static_assert(sizeof(Packet) == HEADER_BYTES + PAYLOAD_BYTES && offsetof(Packet, frame) == HEADER_BYTES,
              "a packet is its header followed directly by its payload");

// The header of every output packet: kind 3, zero padding, count 160.
inline constexpr HeaderBytes OUTPUT_HEADER{3, 0, 0, 0, 0xA0, 0, 0, 0};

inline std::uint8_t headerKind(const HeaderBytes& header) { return header[0]; }

inline std::uint32_t headerSampleCount(const HeaderBytes& header) {
    return static_cast<std::uint32_t>(header[4]) | static_cast<std::uint32_t>(header[5]) << 8 |
           static_cast<std::uint32_t>(header[6]) << 16 | static_cast<std::uint32_t>(header[7]) << 24;
}

// Builds an input header as a host writes it; the unused bytes are zero.
inline HeaderBytes makeHeader(PacketKind kind, std::uint32_t sampleCount = FRAME_SAMPLES) {
    return {static_cast<std::uint8_t>(kind),
            0,
            0,
            0,
            static_cast<std::uint8_t>(sampleCount),
            static_cast<std::uint8_t>(sampleCount >> 8),
            static_cast<std::uint8_t>(sampleCount >> 16),
            static_cast<std::uint8_t>(sampleCount >> 24)};
}

}  // namespace zentavo::aec
