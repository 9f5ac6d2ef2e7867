#pragma once
// The host-filter protocol (protocol/) under the names the filter's code uses.

#include "zentavo/protocol/Audio.h"
#include "zentavo/protocol/ExitCodes.h"
#include "zentavo/protocol/FilterLines.h"
#include "zentavo/protocol/Packet.h"

namespace zentavo::aec {

using protocol::EXIT_FAILED;
using protocol::FILTER_ERROR_LINE;
using protocol::FilterStatistics;
using protocol::formatStatisticsLine;
using protocol::Frame;
using protocol::FRAME_BYTES;
using protocol::FRAME_SAMPLES;
using protocol::HEADER_BYTES;
using protocol::HeaderBytes;
using protocol::headerKind;
using protocol::headerSampleCount;
using protocol::makeHeader;
using protocol::OUTPUT_HEADER;
using protocol::Packet;
using protocol::PacketKind;
using protocol::SAMPLE_RATE_HZ;
using protocol::STARTED_LINE;
using protocol::STATISTICS_INTERVAL_FRAMES;

}  // namespace zentavo::aec
