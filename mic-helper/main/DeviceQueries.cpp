/*
 * Wraps audio property reads in plain C++ values. Variable-length properties take two calls, one
 * for the size and one for the data, with the buffer allocated in between.
 */
#include "DeviceQueries.h"

#include <cstring>

namespace zentavo::mic {

// Empty both when the read fails and when it succeeds without setting a string.
std::optional<std::string> getCFString(hw::AudioObjectID device, hw::PropertyCode selector) {
    std::uint32_t size = hw::STRING_REFERENCE_SIZE;
    std::optional<std::string> value;
    const hw::OSStatus status = hw::AudioObjectGetPropertyData(device, globalAddress(selector), size, value);
    if (status != hw::kAudioHardwareNoError) return std::nullopt;
    return value;
}

std::vector<hw::AudioObjectID> readIdList(hw::AudioObjectID object, hw::PropertyCode selector) {
    const hw::AudioObjectPropertyAddress address = globalAddress(selector);
    std::uint32_t size = 0;
    hw::AudioObjectGetPropertyDataSize(object, address, 0, nullptr, size);
    const std::size_t count = size / sizeof(hw::AudioObjectID);
    // Holds at least one element even when the count is 0; the resize below drops the spare.
    // Entries the read does not fill stay kAudioObjectUnknown, so callers can meet that value.
    std::vector<hw::AudioObjectID> ids(count > 0 ? count : 1, hw::kAudioObjectUnknown);
    std::uint32_t dataSize = static_cast<std::uint32_t>(count * sizeof(hw::AudioObjectID));
    hw::AudioObjectGetPropertyData(object, address, 0, nullptr, dataSize, ids.data());
    ids.resize(count);
    return ids;
}

std::vector<hw::AudioObjectID> allDeviceIDs() {
    return readIdList(hw::kAudioObjectSystemObject, hw::kAudioHardwarePropertyDevices);
}

bool hasInputChannels(hw::AudioObjectID device) { return inputStreamCount(device) > 0; }

// Counts the buffers in the input-scope stream configuration, not their channels; a failed query
// gives 0, which hasInputChannels reports as false.
std::uint32_t inputStreamCount(hw::AudioObjectID device) {
    const hw::AudioObjectPropertyAddress address{hw::kAudioDevicePropertyStreamConfiguration,
                                                 hw::kAudioObjectPropertyScopeInput, hw::kAudioObjectPropertyElementMain};
    std::uint32_t size = 0;
    if (hw::AudioObjectGetPropertyDataSize(device, address, 0, nullptr, size) != hw::kAudioHardwareNoError || size == 0) {
        return 0;
    }
    // At least a whole buffer-list header, so that its buffer count can always be read.
    std::vector<std::uint8_t> buffer(std::max<std::size_t>(size, sizeof(hw::AudioBufferList)), 0);
    if (hw::AudioObjectGetPropertyData(device, address, 0, nullptr, size, buffer.data()) != hw::kAudioHardwareNoError) {
        return 0;
    }
    std::uint32_t numberBuffers = 0;
    // The list begins with its buffer count, copied out because the storage is plain bytes.
    std::memcpy(&numberBuffers, buffer.data(), sizeof numberBuffers);
    return numberBuffers;
}

}  // namespace zentavo::mic
