/*
 * Creates, destroys and reports on the virtual microphone, an aggregate device wrapped around a
 * loopback device. No state is kept between commands: destroyAggregate() and statusCheck() look
 * the device up again by the fixed UID that virtualMicDescription() gives it, so the two uses of
 * that UID must stay the same. Results, failures included, go out as one JSON line.
 */
#include "DeviceCommands.h"
#include "DeviceQueries.h"
#include "JsonReply.h"

namespace zentavo::mic {

namespace {

using nlohmann::json;

// The virtual microphone is always found by its fixed UID: the first device that has it.
std::optional<hw::AudioObjectID> findVirtualMic() {
    for (const hw::AudioObjectID id : allDeviceIDs()) {
        if (getCFString(id, hw::kAudioDevicePropertyDeviceUID) == VIRTUAL_MIC_UID) return id;
    }
    return std::nullopt;
}

// A public aggregate device whose only sub-device, and main sub-device, is the loopback device.
json virtualMicDescription(const std::string& blackholeUID) {
    // The explicit json::array keeps "subdevices" a list of one object; the pairs around it form
    // the outer object.
    return {{"name", VIRTUAL_MIC_NAME},
            {"uid", VIRTUAL_MIC_UID},
            {"master", blackholeUID},
            {"private", false},
            {"stacked", false},
            {"subdevices", json::array({{{"uid", blackholeUID}, {"drift", false}}})}};
}

}  // namespace

void createAggregate(const std::string& blackholeUID) {
    hw::AudioObjectID deviceId = hw::kAudioObjectUnknown;
    // The platform fills in deviceId, which is reported only on success; on failure the reply
    // carries the numeric status instead.
    const hw::OSStatus status = hw::AudioHardwareCreateAggregateDevice(virtualMicDescription(blackholeUID), deviceId);
    if (status == hw::kAudioHardwareNoError) {
        jsonPrint({{"success", true}, {"deviceId", deviceId}});
    } else {
        jsonPrint({{"success", false}, {"error", status}});
    }
}

void destroyAggregate() {
    const std::optional<hw::AudioObjectID> match = findVirtualMic();
    if (!match) {
        jsonPrint({{"success", false}, {"error", "not_found"}});
        return;
    }
    const hw::OSStatus status = hw::AudioHardwareDestroyAggregateDevice(*match);
    if (status == hw::kAudioHardwareNoError) {
        jsonPrint({{"success", true}});
    } else {
        jsonPrint({{"success", false}, {"error", status}});
    }
}

void statusCheck() {
    const std::optional<hw::AudioObjectID> match = findVirtualMic();
    if (!match) {
        jsonPrint({{"exists", false}});
        return;
    }
    // Starting from an explicit array makes the reply show [] rather than null when no sub-device
    // is active.
    json subDevices = json::array();
    for (const hw::AudioObjectID sub : readIdList(*match, hw::kAudioAggregateDevicePropertyActiveSubDeviceList)) {
        // A sub-device whose UID cannot be read is left out, so the list may be shorter than the
        // platform's.
        if (std::optional<std::string> uid = getCFString(sub, hw::kAudioDevicePropertyDeviceUID)) subDevices.push_back(*uid);
    }
    const std::string mainSubDevice = getCFString(*match, hw::kAudioAggregateDevicePropertyMainSubDevice).value_or("");
    jsonPrint({{"exists", true}, {"deviceId", *match}, {"subDevices", subDevices}, {"mainSubDevice", mainSubDevice}});
}

}  // namespace zentavo::mic
