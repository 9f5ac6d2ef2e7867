#include "AudioSystemWatch.h"

#include <dispatch/dispatch.h>
#include <unistd.h>

#include <string>

namespace zentavo::coreaudio {

namespace {

// One line on standard error naming what was lost, then the main run loop stops. Runs on the main
// queue, which the main run loop serves.
void endMainLoop(const std::string& what) {
    const std::string line = what + "\n";
    (void)::write(STDERR_FILENO, line.data(), line.size());
    CFRunLoopStop(CFRunLoopGetMain());
}

bool deviceIsAlive(AudioObjectID device) {
    const AudioObjectPropertyAddress address{kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeGlobal,
                                             kAudioObjectPropertyElementMain};
    UInt32 alive = 0;
    UInt32 size = sizeof alive;
    // A device that cannot even answer is as gone as one that says so.
    return AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, &alive) == kAudioHardwareNoError && alive != 0;
}

}  // namespace

void watchServiceRestarts() {
    const AudioObjectPropertyAddress address{kAudioHardwarePropertyServiceRestarted, kAudioObjectPropertyScopeGlobal,
                                             kAudioObjectPropertyElementMain};
    AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &address, dispatch_get_main_queue(),
                                        ^(UInt32, const AudioObjectPropertyAddress*) {
                                          endMainLoop("lost the audio server: it restarted");
                                        });
}

void watchDeviceAlive(AudioObjectID device) {
    const AudioObjectPropertyAddress address{kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeGlobal,
                                             kAudioObjectPropertyElementMain};
    AudioObjectAddPropertyListenerBlock(device, &address, dispatch_get_main_queue(),
                                        ^(UInt32, const AudioObjectPropertyAddress*) {
                                          if (!deviceIsAlive(device)) {
                                              endMainLoop("lost audio device " + std::to_string(device) + ": it is no longer alive");
                                          }
                                        });
}

}  // namespace zentavo::coreaudio
