#include "DeviceQueries.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace zentavo::mic {

std::optional<std::string> stringProperty(hw::AudioObjectID device, hw::PropertyCode selector) {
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
    std::vector<hw::AudioObjectID> ids(count > 0 ? count : 1, hw::kAudioObjectUnknown);
    std::uint32_t dataSize = static_cast<std::uint32_t>(count * sizeof(hw::AudioObjectID));
    hw::AudioObjectGetPropertyData(object, address, 0, nullptr, dataSize, ids.data());
    ids.resize(count);
    return ids;
}

std::optional<std::uint32_t> transportType(hw::AudioObjectID device) {
    std::uint32_t transport = 0;
    std::uint32_t size = sizeof transport;
    const hw::OSStatus status = hw::AudioObjectGetPropertyData(device, globalAddress(hw::kAudioDevicePropertyTransportType), 0,
                                                               nullptr, size, &transport);
    if (status != hw::kAudioHardwareNoError || size != sizeof transport) return std::nullopt;
    return transport;
}

std::vector<hw::AudioObjectID> allDeviceIDs() {
    return readIdList(hw::kAudioObjectSystemObject, hw::kAudioHardwarePropertyDevices);
}

bool hasInputChannels(hw::AudioObjectID device) { return inputStreamCount(device) > 0; }

namespace {

// The device's input stream configuration as the platform hands it back (a buffer list of the size
// it reported, at least one whole header so that its count can always be read, zeroed beyond what
// the read fills); empty when either read fails.
std::vector<std::uint8_t> inputStreamConfiguration(hw::AudioObjectID device) {
    const hw::AudioObjectPropertyAddress address{hw::kAudioDevicePropertyStreamConfiguration,
                                                 hw::kAudioObjectPropertyScopeInput, hw::kAudioObjectPropertyElementMain};
    std::uint32_t size = 0;
    if (hw::AudioObjectGetPropertyDataSize(device, address, 0, nullptr, size) != hw::kAudioHardwareNoError || size == 0) {
        return {};
    }
    std::vector<std::uint8_t> buffer(std::max<std::size_t>(size, sizeof(hw::AudioBufferList)), 0);
    if (hw::AudioObjectGetPropertyData(device, address, 0, nullptr, size, buffer.data()) != hw::kAudioHardwareNoError) {
        return {};
    }
    return buffer;
}

}  // namespace

std::uint32_t inputStreamCount(hw::AudioObjectID device) {
    const std::vector<std::uint8_t> configuration = inputStreamConfiguration(device);
    if (configuration.empty()) return 0;
    std::uint32_t numberBuffers = 0;
    std::memcpy(&numberBuffers, configuration.data(), sizeof numberBuffers);
    return numberBuffers;
}

std::vector<std::uint32_t> inputStreamChannels(hw::AudioObjectID device) {
    const std::vector<std::uint8_t> configuration = inputStreamConfiguration(device);
    if (configuration.empty()) return {};
    std::uint32_t numberBuffers = 0;
    std::memcpy(&numberBuffers, configuration.data(), sizeof numberBuffers);
    // Only the buffers the configuration really holds: a count beyond them is not believed.
    const std::size_t header = offsetof(hw::AudioBufferList, mBuffers);
    const std::size_t held = (configuration.size() - std::min(configuration.size(), header)) / sizeof(hw::AudioBuffer);
    std::vector<std::uint32_t> channels(std::min<std::size_t>(numberBuffers, held));
    for (std::size_t i = 0; i < channels.size(); ++i) {
        hw::AudioBuffer buffer{};
        std::memcpy(&buffer, configuration.data() + header + i * sizeof(hw::AudioBuffer), sizeof buffer);
        channels[i] = buffer.mNumberChannels;
    }
    return channels;
}

std::optional<double> nominalSampleRate(hw::AudioObjectID device) {
    double rate = 0.0;
    std::uint32_t size = sizeof rate;
    if (hw::AudioObjectGetPropertyData(device, globalAddress(hw::kAudioDevicePropertyNominalSampleRate), 0, nullptr, size,
                                       &rate) != hw::kAudioHardwareNoError ||
        size != sizeof rate) {
        return std::nullopt;
    }
    return rate;
}

}  // namespace zentavo::mic
