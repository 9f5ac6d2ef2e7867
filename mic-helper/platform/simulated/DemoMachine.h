#pragma once

#include <nlohmann/json.hpp>

namespace zentavo::sim {

// The machine written to the default location when it holds no machine yet: a USB microphone
// listed before the built-in one, a loopback device, a phone's microphone, built-in speakers, an
// output-only HDMI device, and two processes playing tones.
nlohmann::json demoMachine();

}  // namespace zentavo::sim
