#pragma once
// The filter's main loop: read packets from the host, hand frames to the echo-cancelling module,
// write one output packet per near-end packet.
//
// `Module` offers processFarEnd(Frame&) and processNearEnd(Frame&, FILE*) returning 0 on success
// (EchoCanceller; tests give it a stand-in to reach the module-failure paths).

#include <cstdio>

#include "DescriptorIo.h"
#include "zentavo/protocol/Audio.h"
#include "zentavo/protocol/ExitCodes.h"
#include "zentavo/protocol/FilterLines.h"
#include "zentavo/protocol/Packet.h"

namespace zentavo::aec {

inline constexpr int EXIT_STREAM_ENDED = protocol::EXIT_OK;

// Writes the failure line (its result is of no consequence) and gives the failure status.
inline int failStream(std::FILE* err) {
    std::fwrite(protocol::FILTER_ERROR_LINE.data(), 1, protocol::FILTER_ERROR_LINE.size(), err);
    std::fflush(err);
    return protocol::EXIT_FAILED;
}

// Runs until the input ends (0), an end packet arrives (0) or anything fails (1, after the
// failure line). Each packet is handled whole before the next header is read, and each output
// packet leaves in one write, so a reader never sees part of one. Nothing is allocated per packet.
template <typename Module>
int runPacketLoop(InputReader& in, int outFd, std::FILE* err, Module& module) {
    protocol::Packet packet{};
    for (;;) {
        // A short read is the end of the input, whether at a packet boundary or inside a header.
        if (in.read(packet.header.data(), protocol::HEADER_BYTES) != protocol::HEADER_BYTES) return EXIT_STREAM_ENDED;
        const std::uint8_t kind = protocol::headerKind(packet.header);
        if (kind == static_cast<std::uint8_t>(protocol::PacketKind::End)) return EXIT_STREAM_ENDED;
        if (protocol::headerSampleCount(packet.header) != protocol::FRAME_SAMPLES) return failStream(err);
        // The payload is consumed before the kind is judged, so an unknown kind is read whole.
        if (in.read(packet.frame.data(), protocol::FRAME_BYTES) != protocol::FRAME_BYTES) return failStream(err);

        if (kind == static_cast<std::uint8_t>(protocol::PacketKind::NearEnd)) {
            if (module.processNearEnd(packet.frame, err) != 0) return failStream(err);
            packet.header = protocol::OUTPUT_HEADER;
            if (!writeFully(outFd, &packet, sizeof packet)) return failStream(err);
        } else if (kind == static_cast<std::uint8_t>(protocol::PacketKind::FarEnd)) {
            if (module.processFarEnd(packet.frame) != 0) return failStream(err);
        } else {
            return failStream(err);
        }
    }
}

}  // namespace zentavo::aec
