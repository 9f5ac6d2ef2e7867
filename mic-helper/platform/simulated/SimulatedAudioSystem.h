#pragma once
// The simulated audio system: serves the audio hardware interface from the machine file, keeps
// the objects that exist only inside this process (process taps, private aggregate devices, IO
// procedures), and runs started tap devices. Property reads are answered by the shared property
// server from the machine's device model with this process's own objects laid over it.
//
// The machine is read once and kept; each call looks at the file's version (one stat) and reads
// it again only when another process has replaced or edited it. Changes are made under the file's
// lock on a fresh read, so concurrent commands never lose an update.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "AudioSystem.h"
#include "DeviceModel.h"
#include "MachineFile.h"

namespace zentavo::sim {

class SimulatedAudioSystem final : public platform::AudioSystem {
public:
    SimulatedAudioSystem();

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
    hw::OSStatus createIOProc(hw::AudioDeviceIOProcID& outIOProcID, hw::AudioObjectID deviceID,
                              const hw::DispatchQueue& queue, hw::AudioDeviceIOBlock block) override;
    hw::OSStatus startDevice(hw::AudioObjectID deviceID, hw::AudioDeviceIOProcID procID) override;
    hw::OSStatus setInputStreamUsage(hw::AudioObjectID deviceID, hw::AudioDeviceIOProcID procID,
                                     const std::vector<bool>& streamIsOn) override;
    bool processTapsAvailable() override;
    // The main thread has nothing else to serve: the loop is the timer itself. Never returns.
    hw::OSStatus runMainLoop(std::chrono::seconds interval, const std::function<void()>& onFire) override;

private:
    // The machine as the file holds it now, or null when the file cannot be used (reported once on
    // standard error). Called with `mutex` held.
    const Machine* machineNow();
    // Runs `work` on a fresh read of the file under its lock and writes the machine back when
    // `work` says it changed it. A file that cannot be read or written makes the call fail with
    // 'stop'; a change that would leave no readable machine is refused with 'what'. Called with
    // `mutex` held.
    hw::OSStatus changeMachine(const std::function<hw::OSStatus(MachineDocument&, bool& changed)>& work);
    void reportProblem(const std::string& problem);
    // The tap's settings in the file now; the last ones known when the file cannot be read.
    TapSettings tapSettingsNow();
    // The machine's model with this process's objects over it; the taps report the tap format of
    // `machine`. Called with `mutex` held.
    platform::ModelLayers layers(const Machine& machine);
    // A read: the machine's failure for `operation` if the file names one, else `read` on the
    // models. Called without `mutex` held.
    hw::OSStatus answerRead(const std::string& operation,
                            const std::function<hw::OSStatus(const platform::ModelLayers&)>& read);

    std::mutex mutex;
    const MachinePath where;
    std::optional<MachineDocument> document;  // the last usable read of the file
    std::string problem;                      // why the file at `problemVersion` cannot be used
    std::optional<FileVersion> problemVersion;
    bool problemReported = false;
    TapSettings lastTapSettings;
    // This process's own objects: private aggregate devices and taps, with the tap UIDs that each
    // private device carries and the descriptions of the taps.
    platform::DeviceModel local;
    std::map<hw::AudioObjectID, std::vector<std::string>> privateDeviceTaps;
    std::map<hw::AudioObjectID, hw::CATapDescription> tapDescriptions;
    std::vector<std::unique_ptr<hw::IOProc>> ioProcs;
};

std::unique_ptr<platform::AudioSystem> makeSimulatedAudioSystem();

}  // namespace zentavo::sim
