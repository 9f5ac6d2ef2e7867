#pragma once
// The audio both helpers speak: mono 32-bit floats at 16000 Hz, in 10 ms frames of 160 samples
// (the filter's frames; the capture stream is the same format without framing).

#include "zentavo/protocol/Audio.h"

namespace zentavo::client {

using protocol::Frame;
using protocol::FRAME_SAMPLES;
using protocol::SAMPLE_RATE_HZ;

}  // namespace zentavo::client
