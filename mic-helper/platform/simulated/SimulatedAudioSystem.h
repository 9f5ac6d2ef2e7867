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
#include <set>
#include <string>
#include <vector>

#include "AudioSystem.h"
#include "DeviceModel.h"
#include "MachineFile.h"
#include "PropertyListeners.h"
#include "TapDelivery.h"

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
    // The tap's audio ends (its delivery plays silence until the process ends).
    hw::OSStatus destroyProcessTap(hw::AudioObjectID tapID) override;
    hw::OSStatus createIOProc(hw::AudioDeviceIOProcID& outIOProcID, hw::AudioObjectID deviceID,
                              const hw::DispatchQueue& queue, hw::AudioDeviceIOBlock block) override;
    hw::OSStatus startDevice(hw::AudioObjectID deviceID, hw::AudioDeviceIOProcID procID) override;
    hw::OSStatus setInputStreamUsage(hw::AudioObjectID deviceID, hw::AudioDeviceIOProcID procID,
                                     const std::vector<bool>& streamIsOn) override;
    hw::OSStatus setTapDescription(hw::AudioObjectID tapID, const hw::CATapDescription& description) override;
    // Only the system's process object list is reported (PropertyListeners.h).
    hw::OSStatus addPropertyListener(hw::AudioObjectID object, const hw::AudioObjectPropertyAddress& address,
                                     hw::AudioObjectPropertyListenerBlock listener) override;
    bool processTapsAvailable() override;
    // The main thread serves the timer and the stop signals (waited for with sigtimedwait) and
    // looks at the machine's processes every PROCESS_LOOK_INTERVAL (observeProcesses). Never
    // returns.
    hw::OSStatus runMainLoop(std::chrono::seconds interval, const std::function<void()>& onFire,
                             const std::function<void()>& onStop) override;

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
    // The machine as the file holds it now, read without waiting for the file's lock: while
    // another process holds it (or it cannot be read) the last machine read stands in. Called
    // with `mutex` held.
    const Machine* machineWithoutWaiting();
    // What the tap hears now: the tap settings in the file (the last ones known when it cannot be
    // read) and the tones of the processes that its description does not exclude.
    TapState tapStateNow(hw::AudioObjectID tapID);
    // The processes that have audio objects now, by pid. Called with `mutex` held.
    std::map<std::int32_t, hw::AudioObjectID> processObjectsNow();
    // On the main thread: when processes gained or lost audio objects since the last look, the
    // listeners hear of it first; then the new processes become audible. A process is thus
    // heard only after its object has been announced, as on the platform a process has its
    // object before it plays, so a tap's listener can exclude it in time.
    void observeProcesses();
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
    // private device carries and the descriptions of the taps (copies: a description changes
    // only when it is set).
    platform::DeviceModel local;
    std::map<hw::AudioObjectID, std::vector<std::string>> privateDeviceTaps;
    std::map<hw::AudioObjectID, hw::CATapDescription::Platform> tapDescriptions;
    // Objects of processes that the main thread has announced: only they are heard.
    std::set<hw::AudioObjectID> announcedObjects;
    // Main thread only: the listeners, and the process objects at the last look.
    platform::PropertyListeners listeners;
    std::map<std::int32_t, hw::AudioObjectID> seenProcessObjects;
    std::vector<std::unique_ptr<hw::IOProc>> ioProcs;
};

std::unique_ptr<platform::AudioSystem> makeSimulatedAudioSystem();

}  // namespace zentavo::sim
