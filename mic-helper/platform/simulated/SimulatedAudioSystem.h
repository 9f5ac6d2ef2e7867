#pragma once
// The simulated audio system: serves the audio hardware interface from the machine file, keeps
// the objects that exist only inside this process (process taps, private aggregate devices, IO
// procedures), runs started tap devices, and logs every operation.

#include <memory>
#include <mutex>
#include <vector>

#include "AudioHardware.h"
#include "MachineFile.h"

namespace zentavo::sim {

// Statuses the simulated system answers with, as the platform defines them.
inline constexpr hw::OSStatus STATUS_STOPPED = static_cast<hw::OSStatus>(hw::fourCC("stop"));
inline constexpr hw::OSStatus STATUS_ILLEGAL_OPERATION = static_cast<hw::OSStatus>(hw::fourCC("nope"));
inline constexpr hw::OSStatus STATUS_BAD_OBJECT = static_cast<hw::OSStatus>(hw::fourCC("!obj"));
inline constexpr hw::OSStatus STATUS_BAD_DEVICE = static_cast<hw::OSStatus>(hw::fourCC("!dev"));
inline constexpr hw::OSStatus STATUS_UNKNOWN_PROPERTY = static_cast<hw::OSStatus>(hw::fourCC("who?"));
inline constexpr hw::OSStatus STATUS_BAD_PROPERTY_SIZE = static_cast<hw::OSStatus>(hw::fourCC("!siz"));

class SimulatedAudioSystem {
public:
    // The one system of this process; like the platform's, it lives until the process ends.
    static SimulatedAudioSystem& instance();

    hw::OSStatus getPropertyDataSize(hw::AudioObjectID object, const hw::AudioObjectPropertyAddress& address,
                                     std::uint32_t qualifierSize, const void* qualifier, std::uint32_t& dataSize);
    hw::OSStatus getPropertyData(hw::AudioObjectID object, const hw::AudioObjectPropertyAddress& address,
                                 std::uint32_t qualifierSize, const void* qualifier, std::uint32_t& dataSize,
                                 void* data);
    hw::OSStatus getStringProperty(hw::AudioObjectID object, const hw::AudioObjectPropertyAddress& address,
                                   std::uint32_t& dataSize, std::optional<std::string>& value);
    hw::OSStatus setPropertyData(hw::AudioObjectID object, const hw::AudioObjectPropertyAddress& address,
                                 std::uint32_t qualifierSize, const void* qualifier, std::uint32_t dataSize,
                                 const void* data);
    hw::OSStatus createAggregateDevice(const nlohmann::json& description, hw::AudioObjectID& outDeviceID);
    hw::OSStatus destroyAggregateDevice(hw::AudioObjectID deviceID);
    hw::OSStatus createProcessTap(const hw::CATapDescription& description, hw::AudioObjectID& outTapID);
    hw::OSStatus createIOProc(hw::AudioDeviceIOProcID& outIOProcID, hw::AudioObjectID deviceID,
                              const hw::DispatchQueue& queue, hw::AudioDeviceIOBlock block);
    hw::OSStatus startDevice(hw::AudioObjectID deviceID, hw::AudioDeviceIOProcID procID);
    bool processTapsAvailable();

    struct Tap;
    struct PropertyValue;

private:
    SimulatedAudioSystem() = default;

    // Runs `work` on the machine file under its lock (and this process's objects under `mutex`).
    // An unusable file is reported once on standard error and makes the call fail with 'stop'.
    hw::OSStatus withMachine(const std::function<hw::OSStatus(nlohmann::ordered_json& machine, bool& changed)>& work);
    hw::OSStatus lookupProperty(const nlohmann::ordered_json& machine, hw::AudioObjectID object,
                                const hw::AudioObjectPropertyAddress& address, std::uint32_t qualifierSize,
                                const void* qualifier, PropertyValue& value) const;
    const nlohmann::ordered_json* findDevice(const nlohmann::ordered_json& machine, hw::AudioObjectID id) const;
    hw::AudioObjectID nextFreeId(const nlohmann::ordered_json& machine) const;

    std::mutex mutex;
    bool problemReported = false;
    std::vector<nlohmann::ordered_json> privateDevices;  // private aggregate devices, in the file's device shape
    std::vector<std::unique_ptr<Tap>> taps;
    std::vector<std::unique_ptr<hw::IOProc>> ioProcs;
};

}  // namespace zentavo::sim
