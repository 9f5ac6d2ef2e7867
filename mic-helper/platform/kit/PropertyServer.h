#pragma once
// Answers the property reads of the audio hardware interface from device models, in the
// platform's data layouts and with its statuses, for every Linux backend alike. The backends
// decide what the models hold; this decides what each read hands back.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "AudioHardware.h"
#include "DeviceModel.h"

namespace zentavo::platform {

hw::OSStatus propertyDataSize(const ModelLayers& models, hw::AudioObjectID object,
                              const hw::AudioObjectPropertyAddress& address, std::uint32_t qualifierSize,
                              const void* qualifier, std::uint32_t& dataSize);

// `dataSize` holds the size of `data` on the way in and the bytes written on the way out. A list
// of identifiers fills as many entries as fit and leaves the rest as they were.
hw::OSStatus propertyData(const ModelLayers& models, hw::AudioObjectID object,
                          const hw::AudioObjectPropertyAddress& address, std::uint32_t qualifierSize,
                          const void* qualifier, std::uint32_t& dataSize, void* data);

// `text` with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string validUtf8(const std::string& text);

hw::OSStatus stringProperty(const ModelLayers& models, hw::AudioObjectID object,
                            const hw::AudioObjectPropertyAddress& address, std::uint32_t& dataSize,
                            std::optional<std::string>& value);

// A write of the default input or output device, checked against the models.
struct DefaultDeviceChange {
    bool isInput = true;
    hw::AudioObjectID device = hw::kAudioObjectUnknown;
};

// Whether a property write is a default-device change that the system can make: the change, or
// the status that refuses it (an unknown property, a bad size, no such device, or a default input
// that cannot record).
hw::OSStatus checkDefaultDeviceChange(const ModelLayers& models, hw::AudioObjectID object,
                                      const hw::AudioObjectPropertyAddress& address, std::uint32_t dataSize,
                                      const void* data, DefaultDeviceChange& change);

}  // namespace zentavo::platform
