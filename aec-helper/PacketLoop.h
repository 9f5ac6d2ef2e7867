#pragma once
// The filter's main loop: read packets from the host, hand frames to the echo-cancelling module,
// write one output packet per near-end packet.
//
// `Module` offers processFarEnd(Frame&) and processNearEnd(Frame&, FILE*) returning 0 on success
// (EchoCanceller; tests give it a stand-in to reach the module-failure paths).

#include <cstdio>

#include "PacketFormat.h"

namespace zentavo::aec {

inline constexpr int EXIT_STREAM_ENDED = 0;
inline constexpr int EXIT_FAILED = 1;
inline constexpr char FAILURE_LINE[] = "error: invalid packet or processing failure\n";

// Writes the failure line (its result is of no consequence) and gives the failure status.
inline int failStream(std::FILE* err) {
    std::fwrite(FAILURE_LINE, 1, sizeof FAILURE_LINE - 1, err);
    std::fflush(err);
    return EXIT_FAILED;
}

// Writes one output packet: the header as one block, the payload, then a flush.
inline bool writeOutputPacket(const Frame& frame, std::FILE* out) {
    if (std::fwrite(OUTPUT_HEADER.data(), 1, OUTPUT_HEADER.size(), out) != OUTPUT_HEADER.size()) return false;
    if (std::fwrite(frame.data(), sizeof(float), frame.size(), out) != frame.size()) return false;
    return std::fflush(out) == 0;
}

// Runs until the input ends (0), an end packet arrives (0) or anything fails (1, after the
// failure line). Each packet is handled whole before the next header is read; nothing is
// allocated per packet.
template <typename Module>
int runPacketLoop(std::FILE* in, std::FILE* out, std::FILE* err, Module& module) {
    HeaderBytes header{};
    Frame frame{};
    for (;;) {
        // A short read is the end of the input, whether at a packet boundary or inside a header.
        if (std::fread(header.data(), 1, header.size(), in) != header.size()) return EXIT_STREAM_ENDED;
        const std::uint8_t kind = headerKind(header);
        if (kind == static_cast<std::uint8_t>(PacketKind::End)) return EXIT_STREAM_ENDED;
        if (headerSampleCount(header) != FRAME_SAMPLES) return failStream(err);
        // The payload is consumed before the kind is judged, so an unknown kind is read whole.
        if (std::fread(frame.data(), sizeof(float), frame.size(), in) != frame.size()) return failStream(err);

        if (kind == static_cast<std::uint8_t>(PacketKind::NearEnd)) {
            if (module.processNearEnd(frame, err) != 0) return failStream(err);
            if (!writeOutputPacket(frame, out)) return failStream(err);
        } else if (kind == static_cast<std::uint8_t>(PacketKind::FarEnd)) {
            if (module.processFarEnd(frame) != 0) return failStream(err);
        } else {
            return failStream(err);
        }
    }
}

}  // namespace zentavo::aec
