#include "DeviceCommands.h"
#include "DeviceKeywords.h"
#include "DeviceQueries.h"
#include "ReplyOutput.h"
#include "zentavo/protocol/DeviceReplies.h"

namespace zentavo::mic {

namespace {

constexpr hw::AudioObjectPropertyAddress DEFAULT_INPUT_ADDRESS = globalAddress(hw::kAudioHardwarePropertyDefaultInputDevice);

}  // namespace

void getInputDefault() {
    hw::AudioObjectID id = hw::kAudioObjectUnknown;
    std::uint32_t size = sizeof id;
    const hw::OSStatus status =
        hw::AudioObjectGetPropertyData(hw::kAudioObjectSystemObject, DEFAULT_INPUT_ADDRESS, 0, nullptr, size, &id);
    if (status != hw::kAudioHardwareNoError || id == hw::kAudioObjectUnknown) {
        printReply(protocol::failedReply({}));
        return;
    }
    printReply(protocol::defaultInputReply({stringProperty(id, hw::kAudioDevicePropertyDeviceUID).value_or(""),
                                            stringProperty(id, hw::kAudioObjectPropertyName).value_or("")}));
}

void setInputDefault(const std::string& uid) {
    for (hw::AudioObjectID id : allDeviceIDs()) {
        if (stringProperty(id, hw::kAudioDevicePropertyDeviceUID) != uid) continue;
        const hw::OSStatus status = hw::AudioObjectSetPropertyData(hw::kAudioObjectSystemObject, DEFAULT_INPUT_ADDRESS, 0,
                                                                   nullptr, sizeof id, &id);
        printReply(status == hw::kAudioHardwareNoError ? protocol::succeededReply() : protocol::failedReply({status}));
        return;
    }
    printReply(protocol::failedReply({}));
}

void getRealMic() {
    std::optional<protocol::DeviceIdentity> fallback;
    for (const hw::AudioObjectID id : allDeviceIDs()) {
        const std::optional<std::string> uid = stringProperty(id, hw::kAudioDevicePropertyDeviceUID);
        if (!uid) continue;
        const std::optional<std::string> name = stringProperty(id, hw::kAudioObjectPropertyName);
        if (!name) continue;
        const std::string text = matchText(*uid, *name);
        if (containsExclusionKeyword(text) || !hasInputChannels(id)) continue;
        // A device that says it is virtual (a loopback driver, a noise-cancelled source, a
        // sink's monitor) is no microphone, whatever it calls itself. One that cannot say stays.
        if (transportType(id) == hw::kAudioDeviceTransportTypeVirtual) continue;
        if (!fallback) fallback = protocol::DeviceIdentity{*uid, *name};
        // A device that says it is built in (a sound card on the machine's own bus) is built in,
        // whatever it calls itself: a headset's call-profile microphone listed first must not win.
        if (containsBuiltInKeyword(text) || transportType(id) == hw::kAudioDeviceTransportTypeBuiltIn) {
            printReply(protocol::realMicReply({*uid, *name}));
            return;
        }
    }
    printReply(fallback ? protocol::realMicReply(*fallback) : protocol::realMicFailedReply({}));
}

}  // namespace zentavo::mic
