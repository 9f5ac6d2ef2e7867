#pragma once
// The device queries that the device commands and the capture share.

#include <optional>
#include <string>
#include <vector>

#include "AudioHardware.h"

namespace zentavo::mic {

inline constexpr char VIRTUAL_MIC_UID[] = "com.zentavo.virtual-mic";
inline constexpr char VIRTUAL_MIC_NAME[] = "Zentavo Mic";

// The address of a property on the global scope, element 0: every query but the stream
// configuration uses one.
constexpr hw::AudioObjectPropertyAddress globalAddress(hw::PropertyCode selector) {
    return {selector, hw::kAudioObjectPropertyScopeGlobal, hw::kAudioObjectPropertyElementMain};
}

// A text property (global scope, element 0) of an object; absent when the read fails or hands
// back no string.
std::optional<std::string> stringProperty(hw::AudioObjectID device, hw::PropertyCode selector);

// Every audio device, in the order the platform reports them.
std::vector<hw::AudioObjectID> allDeviceIDs();

// Whether the device's input stream configuration lists at least one buffer.
bool hasInputChannels(hw::AudioObjectID device);

// The device's transport type (kAudioDevicePropertyTransportType); absent when it cannot be read.
std::optional<std::uint32_t> transportType(hw::AudioObjectID device);

// How many buffers the device's input stream configuration lists (one per input stream); 0 when
// either read fails.
std::uint32_t inputStreamCount(hw::AudioObjectID device);

// The channel count of each of the device's input streams, in stream order, as its input stream
// configuration lists them (0 where the platform gives none); empty when either read fails.
std::vector<std::uint32_t> inputStreamChannels(hw::AudioObjectID device);

// The device's nominal sample rate; absent when it cannot be read.
std::optional<double> nominalSampleRate(hw::AudioObjectID device);

// Reads an identifier list property of `object` (global scope): the size first, then the data
// into a buffer of max(count, 1) zeroed entries. Statuses are not examined: a failed size query
// gives an empty list, and entries the read does not fill stay 0.
std::vector<hw::AudioObjectID> readIdList(hw::AudioObjectID object, hw::PropertyCode selector);

}  // namespace zentavo::mic
