#pragma once
// The simulated audio system: serves the audio hardware interface from the machine file (kept by
// MachineStore), with the objects that exist only inside this process (LocalObjects), and runs
// started tap devices. Property reads are answered by the kit's property server from the
// machine's device model with this process's own objects laid over it.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "SimulatedBackend.h"
#include "kit/AudioSystem.h"
#include "MachineStore.h"
#include "kit/DeviceModel.h"
#include "kit/LocalObjects.h"
#include "kit/PropertyListeners.h"
#include "TapDelivery.h"

namespace zentavo::sim {

class SimulatedAudioSystem final : public platform::AudioSystem {
public:
    explicit SimulatedAudioSystem(const hw::AudioSystemSettings& settings);

    // Of the operations: destroyProcessTap ends the tap's audio (its delivery plays silence until
    // it is stopped); addPropertyListener reports the system's process object list, default
    // output and device list (PropertyListeners.h); the notification descriptor is a timer that
    // expires every PROCESS_LOOK_INTERVAL, and each delivery looks at the machine then
    // (observeProcesses, observeDevices).
    ZENTAVO_AUDIO_SYSTEM_OPERATIONS(override);

private:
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
    // On the main thread: the listeners of the default output and of the device list hear of
    // what changed in the machine file since the last look.
    void observeDevices();
    // The machine's model with this process's objects over it; the taps report the tap format of
    // `machine`. Called with `mutex` held.
    platform::ModelLayers layers(const Machine& machine);
    // The machine now, when the file can be used and names no failure for `operation`: else the
    // status to answer with. Called with `mutex` held.
    const Machine* admit(const char* operation, hw::OSStatus& refusal);
    // A read: the machine's failure for `operation` if the file names one, else `read` on the
    // models. Called without `mutex` held.
    hw::OSStatus answerRead(const std::string& operation,
                            const std::function<hw::OSStatus(const platform::ModelLayers&)>& read);

    std::mutex mutex;
    MachineStore store;
    TapSettings lastTapSettings;
    platform::LocalObjects local;
    // Objects of processes that the main thread has announced: only they are heard.
    std::set<hw::AudioObjectID> announcedObjects;
    // Main thread only: the listeners, and the process objects at the last look.
    platform::PropertyListeners listeners;
    std::map<std::int32_t, hw::AudioObjectID> seenProcessObjects;
    std::optional<platform::DevicesSeen> seenDevices;
    std::once_flag lookTimerMade;
    int lookTimer = -1;
    // Started devices, under `mutex`: which procedure on which device, and its delivery.
    struct RunningDelivery {
        hw::AudioObjectID device;
        hw::AudioDeviceIOProcID proc;
        std::shared_ptr<TapDeliveryControl> control;
    };
    std::vector<RunningDelivery> deliveries;
};

}  // namespace zentavo::sim
