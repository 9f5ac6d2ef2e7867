/*
 * Names for the four-character codes that calls return in place of kAudioHardwareNoError, each
 * cast to the signed status type so that it can be returned and compared directly.
 */
#pragma once
// The statuses the Linux backends answer with, as the platform defines them.

#include "AudioHardware.h"

namespace zentavo::platform {

inline constexpr hw::OSStatus STATUS_STOPPED = static_cast<hw::OSStatus>(hw::fourCC("stop"));
inline constexpr hw::OSStatus STATUS_ILLEGAL_OPERATION = static_cast<hw::OSStatus>(hw::fourCC("nope"));
// checkDefaultDeviceChange answers this for an unknown target object, and STATUS_BAD_DEVICE for an
// unknown device in the data.
inline constexpr hw::OSStatus STATUS_BAD_OBJECT = static_cast<hw::OSStatus>(hw::fourCC("!obj"));
inline constexpr hw::OSStatus STATUS_BAD_DEVICE = static_cast<hw::OSStatus>(hw::fourCC("!dev"));
inline constexpr hw::OSStatus STATUS_UNKNOWN_PROPERTY = static_cast<hw::OSStatus>(hw::fourCC("who?"));
inline constexpr hw::OSStatus STATUS_BAD_PROPERTY_SIZE = static_cast<hw::OSStatus>(hw::fourCC("!siz"));
inline constexpr hw::OSStatus STATUS_UNSPECIFIED = static_cast<hw::OSStatus>(hw::fourCC("what"));

}  // namespace zentavo::platform
