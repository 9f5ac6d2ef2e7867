#pragma once

#include "ZentavoMicHelper.h"

namespace zentavo::mic {

// "capture-incoming <pid list> [mute]".
int runCaptureCommand(const Arguments& arguments);

}  // namespace zentavo::mic
