#pragma once
// The module's own echo canceller (AEC3) with a configuration of the filter's choosing. 2.1 builds
// it into its static library but installs no way to configure it; this one function does, and
// scripts/webrtc-audio-processing.sh compiles it with the library's own compile command (so the
// class it constructs has the layout the library was built with) into libzentavo-aec3.a beside
// the library, found through the pkg-config module zentavo-aec3.

#include <api/audio/echo_canceller3_config.h>
#include <api/audio/echo_control.h>

#include <memory>

namespace zentavo::aec3 {

// A factory for AudioProcessingBuilder::SetEchoControlFactory that makes AEC3 with `config`,
// exactly as the module makes it itself with the default configuration.
std::unique_ptr<webrtc::EchoControlFactory> makeEchoCanceller3Factory(const webrtc::EchoCanceller3Config& config);

}  // namespace zentavo::aec3
