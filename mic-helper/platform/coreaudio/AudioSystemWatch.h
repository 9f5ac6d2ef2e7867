#pragma once
// Ends the main run loop when the audio system can no longer serve this process: the audio server
// restarted (every object the process made is gone with it), or a device the process started is
// no longer alive. runMainLoopWithRepeatingTimer then returns and the capture reports the loss.

#include <CoreAudio/CoreAudio.h>

namespace zentavo::coreaudio {

// Watches the audio server for restarts; called by the main loop before it runs.
void watchServiceRestarts();

// Watches a started device until the process ends.
void watchDeviceAlive(AudioObjectID device);

}  // namespace zentavo::coreaudio
