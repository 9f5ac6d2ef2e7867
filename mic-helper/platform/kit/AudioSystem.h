#pragma once
// A backend of the audio hardware interface on builds without CoreAudio (the simulated audio
// system, the PipeWire binding). The interface's free functions forward to the one backend
// chosen for the process (chooser/AudioSystemChoice.cpp), so each operation keeps the shape of
// the platform call of the same name.

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "AudioHardware.h"

namespace zentavo::platform {

// The operations, declared once for the interface class and every backend:
// ZENTAVO_AUDIO_SYSTEM_OPERATIONS(= 0) here, ZENTAVO_AUDIO_SYSTEM_OPERATIONS(override) in a
// backend. Each keeps the shape of the platform call of its name (AudioHardware.h);
// addPropertyListener's listeners are called on the main thread from deliverNotifications only.
#define ZENTAVO_AUDIO_SYSTEM_OPERATIONS(SUFFIX)                                                                       \
    virtual hw::OSStatus getPropertyDataSize(hw::AudioObjectID object, const hw::AudioObjectPropertyAddress& address, \
                                             std::uint32_t qualifierSize, const void* qualifier,                     \
                                             std::uint32_t& dataSize) SUFFIX;                                        \
    virtual hw::OSStatus getPropertyData(hw::AudioObjectID object, const hw::AudioObjectPropertyAddress& address,     \
                                         std::uint32_t qualifierSize, const void* qualifier, std::uint32_t& dataSize, \
                                         void* data) SUFFIX;                                                          \
    virtual hw::OSStatus getStringProperty(hw::AudioObjectID object, const hw::AudioObjectPropertyAddress& address,   \
                                           std::uint32_t& dataSize, std::optional<std::string>& value) SUFFIX;        \
    virtual hw::OSStatus setPropertyData(hw::AudioObjectID object, const hw::AudioObjectPropertyAddress& address,     \
                                         std::uint32_t qualifierSize, const void* qualifier, std::uint32_t dataSize,  \
                                         const void* data) SUFFIX;                                                    \
    virtual hw::OSStatus createAggregateDevice(const nlohmann::json& description, hw::AudioObjectID& outDeviceID)    \
        SUFFIX;                                                                                                       \
    virtual hw::OSStatus destroyAggregateDevice(hw::AudioObjectID deviceID) SUFFIX;                                   \
    virtual hw::OSStatus createProcessTap(const hw::CATapDescription& description, hw::AudioObjectID& outTapID)      \
        SUFFIX;                                                                                                       \
    virtual hw::OSStatus destroyProcessTap(hw::AudioObjectID tapID) SUFFIX;                                           \
    virtual hw::OSStatus createIOProc(hw::AudioDeviceIOProcID& outIOProcID, hw::AudioObjectID deviceID,              \
                                      const hw::DispatchQueue& queue, hw::AudioDeviceIOBlock block) SUFFIX;           \
    virtual hw::OSStatus startDevice(hw::AudioObjectID deviceID, hw::AudioDeviceIOProcID procID) SUFFIX;             \
    virtual hw::OSStatus stopDevice(hw::AudioObjectID deviceID, hw::AudioDeviceIOProcID procID) SUFFIX;              \
    virtual hw::OSStatus destroyIOProc(hw::AudioObjectID deviceID, hw::AudioDeviceIOProcID procID) SUFFIX;           \
    virtual hw::OSStatus setInputStreamUsage(hw::AudioObjectID deviceID, hw::AudioDeviceIOProcID procID,             \
                                             const std::vector<bool>& streamIsOn) SUFFIX;                            \
    virtual hw::OSStatus setTapDescription(hw::AudioObjectID tapID, const hw::CATapDescription& description) SUFFIX; \
    virtual hw::OSStatus addPropertyListener(hw::AudioObjectID object, const hw::AudioObjectPropertyAddress& address, \
                                             hw::AudioObjectPropertyListenerBlock listener) SUFFIX;                  \
    virtual bool processTapsAvailable() SUFFIX;                                                                       \
    virtual bool ioBlockMayWrite(hw::AudioObjectID deviceID) SUFFIX;                                                \
    virtual int notificationDescriptor() SUFFIX;                                                                      \
    virtual hw::OSStatus deliverNotifications() SUFFIX

class AudioSystem {
public:
    virtual ~AudioSystem() = default;

    ZENTAVO_AUDIO_SYSTEM_OPERATIONS(= 0);
};

}  // namespace zentavo::platform
