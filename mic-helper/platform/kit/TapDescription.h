#pragma once
// What stands behind a tap description on the Linux backends: the data the platform's class
// carries, and a UUID generated like the platform's.

#include <string>
#include <vector>

#include "AudioHardware.h"

namespace zentavo::hw {

struct CATapDescription::Platform {
    std::vector<AudioObjectID> excludedProcesses;
    std::string uuid;
    std::string name;
    bool isPrivate = false;
    int muteBehavior = CATapUnmuted;
};

}  // namespace zentavo::hw
