#pragma once
// Tells the main loop when the audio system can no longer serve this process: the audio server
// restarted, and every object the process made is gone with it. The capture then reports the loss.

#include "NotificationInbox.h"

namespace zentavo::coreaudio {

// Watches the audio server for restarts, posting the loss to `inbox`.
void watchServiceRestarts(platform::NotificationInbox& inbox);

}  // namespace zentavo::coreaudio
