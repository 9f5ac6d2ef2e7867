#include "DeviceCommands.h"
#include "DeviceQueries.h"
#include "ReplyOutput.h"
#include "zentavo/protocol/DeviceReplies.h"

namespace zentavo::mic {

void listDevices() {
    std::vector<protocol::ListedDevice> devices;
    for (const hw::AudioObjectID id : allDeviceIDs()) {
        const std::optional<std::string> name = stringProperty(id, hw::kAudioObjectPropertyName);
        if (!name) continue;
        const std::optional<std::string> uid = stringProperty(id, hw::kAudioDevicePropertyDeviceUID);
        if (!uid || *uid == VIRTUAL_MIC_UID) continue;
        devices.push_back({id, *name, *uid});
    }
    printReply(protocol::listReply(devices));
}

}  // namespace zentavo::mic
