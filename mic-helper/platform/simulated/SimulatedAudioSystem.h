#pragma once
// The simulated audio system: serves the audio hardware interface from the machine file, keeps
// the objects that exist only inside this process (process taps, private aggregate devices, IO
// procedures), runs started tap devices, and logs every operation.
//
// The machine is read once and kept; each call looks at the file's version (one stat) and reads
// it again only when another process has replaced or edited it. Changes are made under the file's
// lock on a fresh read, so concurrent commands never lose an update.

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "AudioHardware.h"
#include "CallLog.h"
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

    struct PropertyValue;

private:
    // A private aggregate device: in the file's device shape, with the taps it carries.
    struct PrivateDevice {
        MachineDevice device;
        std::vector<std::string> tapUids;
    };
    struct Tap {
        hw::AudioObjectID id = hw::kAudioObjectUnknown;
        hw::CATapDescription description;
    };

    SimulatedAudioSystem();

    // The machine as the file holds it now, or null when the file cannot be used (reported once on
    // standard error). Called with `mutex` held.
    const Machine* machineNow();
    // Runs `work` on a fresh read of the file under its lock and writes the machine back when
    // `work` says it changed it. A file that cannot be read or written makes the call fail with
    // 'stop'. Called with `mutex` held.
    hw::OSStatus changeMachine(const std::function<hw::OSStatus(MachineDocument&, bool& changed)>& work);
    void reportProblem(const std::string& problem);
    // The tap's settings in the file now; the last ones known when the file cannot be read.
    TapSettings tapSettingsNow();

    hw::OSStatus lookupProperty(const Machine& machine, hw::AudioObjectID object,
                                const hw::AudioObjectPropertyAddress& address, std::uint32_t qualifierSize,
                                const void* qualifier, PropertyValue& value) const;
    const MachineDevice* findDevice(const Machine& machine, hw::AudioObjectID id) const;
    hw::AudioObjectID nextFreeId(const Machine& machine) const;

    std::mutex mutex;
    const MachinePath where;
    const CallLog log;
    std::optional<MachineDocument> document;  // the last usable read of the file
    std::string problem;                      // why the file at `problemVersion` cannot be used
    std::optional<FileVersion> problemVersion;
    bool problemReported = false;
    TapSettings lastTapSettings;
    std::vector<PrivateDevice> privateDevices;
    std::vector<Tap> taps;
    std::vector<std::unique_ptr<hw::IOProc>> ioProcs;
};

}  // namespace zentavo::sim
