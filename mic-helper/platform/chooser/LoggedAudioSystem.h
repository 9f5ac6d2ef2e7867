#pragma once
// Any backend with the call log around it: every operation is passed on unchanged and then
// written to the log as one line (CallLog.h).

#include <memory>

#include "kit/AudioSystem.h"
#include "CallLog.h"

namespace zentavo::platform {

class LoggedAudioSystem final : public AudioSystem {
public:
    LoggedAudioSystem(std::unique_ptr<AudioSystem> backend, const std::string& logPath)
        : backend(std::move(backend)), log(logPath) {}

    hw::OSStatus getPropertyDataSize(hw::AudioObjectID object, const hw::AudioObjectPropertyAddress& address,
                                     std::uint32_t qualifierSize, const void* qualifier,
                                     std::uint32_t& dataSize) override;
    hw::OSStatus getPropertyData(hw::AudioObjectID object, const hw::AudioObjectPropertyAddress& address,
                                 std::uint32_t qualifierSize, const void* qualifier, std::uint32_t& dataSize,
                                 void* data) override;
    hw::OSStatus getStringProperty(hw::AudioObjectID object, const hw::AudioObjectPropertyAddress& address,
                                   std::uint32_t& dataSize, std::optional<std::string>& value) override;
    hw::OSStatus setPropertyData(hw::AudioObjectID object, const hw::AudioObjectPropertyAddress& address,
                                 std::uint32_t qualifierSize, const void* qualifier, std::uint32_t dataSize,
                                 const void* data) override;
    hw::OSStatus createAggregateDevice(const nlohmann::json& description, hw::AudioObjectID& outDeviceID) override;
    hw::OSStatus destroyAggregateDevice(hw::AudioObjectID deviceID) override;
    hw::OSStatus createProcessTap(const hw::CATapDescription& description, hw::AudioObjectID& outTapID) override;
    hw::OSStatus destroyProcessTap(hw::AudioObjectID tapID) override;
    hw::OSStatus createIOProc(hw::AudioDeviceIOProcID& outIOProcID, hw::AudioObjectID deviceID,
                              const hw::DispatchQueue& queue, hw::AudioDeviceIOBlock block) override;
    hw::OSStatus startDevice(hw::AudioObjectID deviceID, hw::AudioDeviceIOProcID procID) override;
    hw::OSStatus setInputStreamUsage(hw::AudioObjectID deviceID, hw::AudioDeviceIOProcID procID,
                                     const std::vector<bool>& streamIsOn) override;
    hw::OSStatus setTapDescription(hw::AudioObjectID tapID, const hw::CATapDescription& description) override;
    hw::OSStatus addPropertyListener(hw::AudioObjectID object, const hw::AudioObjectPropertyAddress& address,
                                     hw::AudioObjectPropertyListenerBlock listener) override;
    bool processTapsAvailable() override { return backend->processTapsAvailable(); }
    hw::OSStatus runMainLoop(std::chrono::seconds interval, const std::function<void()>& onFire,
                             const std::function<void()>& onStop) override {
        return backend->runMainLoop(interval, onFire, onStop);
    }

private:
    std::unique_ptr<AudioSystem> backend;
    CallLog log;
};

}  // namespace zentavo::platform
