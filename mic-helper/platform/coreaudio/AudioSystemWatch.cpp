#include "AudioSystemWatch.h"

#include <CoreAudio/CoreAudio.h>
#include <dispatch/dispatch.h>

namespace zentavo::coreaudio {

void watchServiceRestarts(platform::NotificationInbox& inbox) {
    const AudioObjectPropertyAddress address{kAudioHardwarePropertyServiceRestarted, kAudioObjectPropertyScopeGlobal,
                                             kAudioObjectPropertyElementMain};
    platform::NotificationInbox* const to = &inbox;  // the inbox lives as long as the process
    AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &address,
                                        dispatch_get_global_queue(QOS_CLASS_DEFAULT, 0),
                                        ^(UInt32, const AudioObjectPropertyAddress*) {
                                          to->postLoss("lost the audio server: it restarted");
                                        });
}

}  // namespace zentavo::coreaudio
