#include <nlohmann/json.hpp>

#include "DeviceCommands.h"
#include "DeviceQueries.h"
#include "ReplyOutput.h"
#include "zentavo/protocol/DeviceReplies.h"

namespace zentavo::mic {

namespace {

using nlohmann::json;

// The virtual microphone is always found by its fixed UID: the first device that has it.
std::optional<hw::AudioObjectID> findVirtualMic() {
    for (const hw::AudioObjectID id : allDeviceIDs()) {
        if (stringProperty(id, hw::kAudioDevicePropertyDeviceUID) == VIRTUAL_MIC_UID) return id;
    }
    return std::nullopt;
}

// A public aggregate device whose only sub-device, and main sub-device, is the loopback device.
json virtualMicDescription(const std::string& loopbackUid) {
    return {{"name", VIRTUAL_MIC_NAME},
            {"uid", VIRTUAL_MIC_UID},
            {"master", loopbackUid},
            {"private", false},
            {"stacked", false},
            {"subdevices", json::array({{{"uid", loopbackUid}, {"drift", false}}})}};
}

}  // namespace

void createAggregate(const std::string& loopbackUid) {
    hw::AudioObjectID deviceId = hw::kAudioObjectUnknown;
    const hw::OSStatus status = hw::AudioHardwareCreateAggregateDevice(virtualMicDescription(loopbackUid), deviceId);
    printReply(status == hw::kAudioHardwareNoError ? protocol::createdReply(deviceId)
                                                   : protocol::failedReply({status}));
}

void destroyAggregate() {
    const std::optional<hw::AudioObjectID> match = findVirtualMic();
    if (!match) {
        printReply(protocol::failedReply({}));
        return;
    }
    const hw::OSStatus status = hw::AudioHardwareDestroyAggregateDevice(*match);
    printReply(status == hw::kAudioHardwareNoError ? protocol::succeededReply() : protocol::failedReply({status}));
}

void statusCheck() {
    const std::optional<hw::AudioObjectID> match = findVirtualMic();
    if (!match) {
        printReply(protocol::statusReply(std::nullopt));
        return;
    }
    protocol::VirtualMicState state;
    state.deviceId = *match;
    for (const hw::AudioObjectID sub : readIdList(*match, hw::kAudioAggregateDevicePropertyActiveSubDeviceList)) {
        if (std::optional<std::string> uid = stringProperty(sub, hw::kAudioDevicePropertyDeviceUID)) state.subDevices.push_back(*uid);
    }
    state.mainSubDevice = stringProperty(*match, hw::kAudioAggregateDevicePropertyMainSubDevice).value_or("");
    printReply(protocol::statusReply(state));
}

}  // namespace zentavo::mic
