/*
 * Prints the devices as one bare JSON array, in the order of allDeviceIDs(). Devices lacking a
 * readable name or UID are left out, as is the virtual microphone; with none left the reply is [].
 */
#include "DeviceCommands.h"
#include "DeviceQueries.h"
#include "JsonReply.h"

namespace zentavo::mic {

void listDevices() {
    nlohmann::json devices = nlohmann::json::array();
    for (const hw::AudioObjectID id : allDeviceIDs()) {
        const std::optional<std::string> name = getCFString(id, hw::kAudioObjectPropertyName);
        if (!name) continue;
        const std::optional<std::string> uid = getCFString(id, hw::kAudioDevicePropertyDeviceUID);
        if (!uid || *uid == VIRTUAL_MIC_UID) continue;
        devices.push_back({{"id", id}, {"name", *name}, {"uid", *uid}});
    }
    jsonPrint(devices);
}

}  // namespace zentavo::mic
