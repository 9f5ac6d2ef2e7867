/*
 * Answers three requests about input devices, each with one JSON line: read the default input, set
 * it by UID, and pick a microphone that is not virtual. The default is read and written through
 * one property address on the system object, while the other two walk allDeviceIDs() and depend on
 * its order. An "error" is the text "not_found" when no device fits, but the numeric status when
 * the platform refuses the change.
 */
#include <utility>

#include "DeviceCommands.h"
#include "DeviceKeywords.h"
#include "DeviceQueries.h"
#include "JsonReply.h"

namespace zentavo::mic {

namespace {

constexpr hw::AudioObjectPropertyAddress DEFAULT_INPUT_ADDRESS = globalAddress(hw::kAudioHardwarePropertyDefaultInputDevice);

}  // namespace

void getInputDefault() {
    hw::AudioObjectID id = hw::kAudioObjectUnknown;
    std::uint32_t size = sizeof id;
    const hw::OSStatus status =
        hw::AudioObjectGetPropertyData(hw::kAudioObjectSystemObject, DEFAULT_INPUT_ADDRESS, 0, nullptr, size, &id);
    // The id starts as unknown, so a call that succeeds without naming a device also ends as
    // "not_found".
    if (status != hw::kAudioHardwareNoError || id == hw::kAudioObjectUnknown) {
        jsonPrint({{"success", false}, {"error", "not_found"}});
        return;
    }
    jsonPrint({{"success", true},
               {"uid", getCFString(id, hw::kAudioDevicePropertyDeviceUID).value_or("")},
               {"name", getCFString(id, hw::kAudioObjectPropertyName).value_or("")}});
}

void setInputDefault(const std::string& uid) {
    for (hw::AudioObjectID id : allDeviceIDs()) {
        // A UID that cannot be read is an empty optional, which never equals a string, so that
        // device is skipped.
        if (getCFString(id, hw::kAudioDevicePropertyDeviceUID) != uid) continue;
        const hw::OSStatus status = hw::AudioObjectSetPropertyData(hw::kAudioObjectSystemObject, DEFAULT_INPUT_ADDRESS, 0,
                                                                   nullptr, sizeof id, &id);
        if (status == hw::kAudioHardwareNoError) {
            jsonPrint({{"success", true}});
        } else {
            jsonPrint({{"success", false}, {"error", status}});
        }
        return;
    }
    jsonPrint({{"success", false}, {"error", "not_found"}});
}

void getRealMic() {
    std::optional<std::pair<std::string, std::string>> fallback;
    for (const hw::AudioObjectID id : allDeviceIDs()) {
        const std::optional<std::string> uid = getCFString(id, hw::kAudioDevicePropertyDeviceUID);
        if (!uid) continue;
        const std::optional<std::string> name = getCFString(id, hw::kAudioObjectPropertyName);
        if (!name) continue;
        const std::string text = matchText(*uid, *name);
        if (containsExclusionKeyword(text) || !hasInputChannels(id)) continue;
        // A device that says it is virtual (a loopback driver, a noise-cancelled source, a
        // sink's monitor) is no microphone, whatever it calls itself. One that cannot say stays.
        if (transportType(id) == hw::kAudioDeviceTransportTypeVirtual) continue;
        // Keeps the first acceptable device while the search goes on: a USB microphone listed
        // before a built-in one is reported only if no later device matches a built-in keyword.
        if (!fallback) fallback.emplace(*uid, *name);
        if (containsBuiltInKeyword(text)) {
            jsonPrint({{"uid", *uid}, {"name", *name}});
            return;
        }
    }
    if (fallback) {
        jsonPrint({{"uid", fallback->first}, {"name", fallback->second}});
    } else {
        jsonPrint({{"error", "not_found"}});
    }
}

}  // namespace zentavo::mic
