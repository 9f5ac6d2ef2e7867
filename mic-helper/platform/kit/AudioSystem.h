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

class AudioSystem {
public:
    virtual ~AudioSystem() = default;

    virtual hw::OSStatus getPropertyDataSize(hw::AudioObjectID object, const hw::AudioObjectPropertyAddress& address,
                                             std::uint32_t qualifierSize, const void* qualifier,
                                             std::uint32_t& dataSize) = 0;
    virtual hw::OSStatus getPropertyData(hw::AudioObjectID object, const hw::AudioObjectPropertyAddress& address,
                                         std::uint32_t qualifierSize, const void* qualifier, std::uint32_t& dataSize,
                                         void* data) = 0;
    virtual hw::OSStatus getStringProperty(hw::AudioObjectID object, const hw::AudioObjectPropertyAddress& address,
                                           std::uint32_t& dataSize, std::optional<std::string>& value) = 0;
    virtual hw::OSStatus setPropertyData(hw::AudioObjectID object, const hw::AudioObjectPropertyAddress& address,
                                         std::uint32_t qualifierSize, const void* qualifier, std::uint32_t dataSize,
                                         const void* data) = 0;
    virtual hw::OSStatus createAggregateDevice(const nlohmann::json& description, hw::AudioObjectID& outDeviceID) = 0;
    virtual hw::OSStatus destroyAggregateDevice(hw::AudioObjectID deviceID) = 0;
    virtual hw::OSStatus createProcessTap(const hw::CATapDescription& description, hw::AudioObjectID& outTapID) = 0;
    virtual hw::OSStatus destroyProcessTap(hw::AudioObjectID tapID) = 0;
    virtual hw::OSStatus createIOProc(hw::AudioDeviceIOProcID& outIOProcID, hw::AudioObjectID deviceID,
                                      const hw::DispatchQueue& queue, hw::AudioDeviceIOBlock block) = 0;
    virtual hw::OSStatus startDevice(hw::AudioObjectID deviceID, hw::AudioDeviceIOProcID procID) = 0;
    virtual hw::OSStatus setInputStreamUsage(hw::AudioObjectID deviceID, hw::AudioDeviceIOProcID procID,
                                             const std::vector<bool>& streamIsOn) = 0;
    virtual hw::OSStatus setTapDescription(hw::AudioObjectID tapID, const hw::CATapDescription& description) = 0;
    // See hw::AudioObjectAddPropertyListenerBlock: the backend calls listeners on the main thread
    // from runMainLoop only.
    virtual hw::OSStatus addPropertyListener(hw::AudioObjectID object, const hw::AudioObjectPropertyAddress& address,
                                             hw::AudioObjectPropertyListenerBlock listener) = 0;
    virtual bool processTapsAvailable() = 0;
    // See hw::runMainLoopWithRepeatingTimer.
    virtual hw::OSStatus runMainLoop(std::chrono::seconds interval, const std::function<void()>& onFire,
                                     const std::function<void()>& onStop) = 0;
};

}  // namespace zentavo::platform
