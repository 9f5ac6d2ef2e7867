/*
 * Builds the default machine from a JSON literal, parsed anew on each call; MachineFile serialises
 * the result and reads it back through readMachine, so an edit here must keep to the checks made
 * there.
 */
#include "DemoMachine.h"

namespace zentavo::sim {

nlohmann::json demoMachine() {
    // Process 777 has no object, so the demo also covers a process without one. With exceptions
    // left on, a malformed literal throws here.
    return nlohmann::json::parse(R"({
  "devices": [
    {"id": 45, "uid": "AppleUSBAudioEngine:Studio:USB Condenser Mic:1410000:1", "name": "USB Condenser Mic", "inputBuffers": 1},
    {"id": 73, "uid": "BuiltInMicrophoneDevice", "name": "MacBook Pro Microphone", "inputBuffers": 1},
    {"id": 80, "uid": "BlackHole2ch_UID", "name": "BlackHole 2ch", "inputBuffers": 1},
    {"id": 86, "uid": "Continuity-Microphone-7F3A", "name": "iPhone Microphone", "inputBuffers": 1},
    {"id": 91, "uid": "BuiltInSpeakerDevice", "name": "MacBook Pro Speakers", "inputBuffers": 0},
    {"id": 97, "uid": "HDMI-Display-Audio-0610", "name": "HDMI Display Audio", "inputBuffers": 0}
  ],
  "defaultInput": 45,
  "defaultOutput": 91,
  "processes": [
    {"pid": 501, "object": 200, "tone": 440.0, "amplitude": 0.25},
    {"pid": 502, "object": 201, "tone": 660.0, "amplitude": 0.2},
    {"pid": 777}
  ],
  "tap": {"rate": 48000.0, "actualRate": 48000.0, "channels": 2, "framesPerBuffer": 480},
  "processTaps": true,
  "failures": {}
})");
}

}  // namespace zentavo::sim
