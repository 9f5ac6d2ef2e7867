#include "SimulatedAudioSystem.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "TapDelivery.h"
#include "kit/AggregateRequest.h"
#include "kit/PropertyServer.h"
#include "kit/Statuses.h"
#include "kit/TapDescription.h"

namespace zentavo::sim {

using hw::AudioObjectID;
using hw::AudioObjectPropertyAddress;
using hw::OSStatus;
using json = nlohmann::json;
using platform::STATUS_BAD_DEVICE;
using platform::STATUS_BAD_OBJECT;
using platform::STATUS_ILLEGAL_OPERATION;
using platform::STATUS_STOPPED;

namespace {

// How often the main loop looks for processes that gained or lost their audio objects.
constexpr std::chrono::milliseconds PROCESS_LOOK_INTERVAL{100};

// Builds the name under which a read can be made to fail, the operation followed by a colon and
// the property's selector, so that a failure can be aimed at one property. Changes are looked up
// by the bare operation name instead.
std::string readOperation(const char* op, const AudioObjectPropertyAddress& address) {
    return std::string(op) + ":" + hw::fourCCText(address.mSelector);
}

hw::AudioStreamBasicDescription streamFormat(const TapSettings& tap) {
    return platform::floatStreamFormat(tap.rate, tap.channels);
}

const platform::ModelDevice* deviceWithUid(const std::vector<platform::ModelDevice>& devices, const std::string& uid) {
    const auto found = std::find_if(devices.begin(), devices.end(),
                                    [&uid](const platform::ModelDevice& device) { return device.uid.value == uid; });
    return found == devices.end() ? nullptr : &*found;
}

// The processes that have audio objects, by pid (the first listed for a pid).
std::map<std::int32_t, AudioObjectID> processObjectsOf(const Machine& machine) {
    std::map<std::int32_t, AudioObjectID> objects;
    for (const MachineProcess& process : machine.processes) {
        if (process.object != hw::kAudioObjectUnknown) objects.emplace(process.pid, process.object);
    }
    return objects;
}

}  // namespace

SimulatedAudioSystem::SimulatedAudioSystem(const hw::AudioSystemSettings& settings)
    : store(resolveMachinePath(settings)) {}

std::unique_ptr<platform::AudioSystem> makeSimulatedAudioSystem(const hw::AudioSystemSettings& settings) {
    return std::make_unique<SimulatedAudioSystem>(settings);
}

std::string machineFilePath(const hw::AudioSystemSettings& settings) { return resolveMachinePath(settings).path; }

// Callers must test the returned pointer and not `refusal`: a failure named with status 0 also
// gives null, and that 0 is then the answer. `refusal` is written only when null is returned.
const Machine* SimulatedAudioSystem::admit(const char* operation, OSStatus& refusal) {
    const Machine* machine = store.now();
    if (!machine) {
        refusal = STATUS_STOPPED;
        return nullptr;
    }
    if (const auto failure = machine->failureFor(operation)) {
        refusal = *failure;
        return nullptr;
    }
    return machine;
}

// Runs on a delivery's watcher thread, again and again while the tap plays. It reads without
// waiting for the file's lock, because it holds the mutex that the other calls need.
TapState SimulatedAudioSystem::tapStateNow(AudioObjectID tapID) {
    std::lock_guard lock(mutex);
    const Machine* machine = store.nowWithoutWaiting();
    TapState state{machine ? machine->tap : lastTapSettings, {}};
    lastTapSettings = state.settings;
    const hw::CATapDescription::Platform* description = local.tapDescription(tapID);
    // No tones means silence. A destroyed tap has no description any more and ends here, as does a
    // tap whose machine has never been readable, but both still get settings so that buffers keep
    // their pace.
    if (!machine || !description) return state;
    const std::vector<AudioObjectID>& excluded = description->excludedProcesses;
    for (const MachineProcess& process : machine->processes) {
        if (!process.toneHz) continue;
        const bool hasObject = process.object != hw::kAudioObjectUnknown;
        // A process without an audio object skips both tests: it can be neither announced nor
        // excluded, so its tone is heard at once.
        if (hasObject && !announcedObjects.contains(process.object)) continue;  // not started yet
        if (hasObject && std::find(excluded.begin(), excluded.end(), process.object) != excluded.end()) continue;
        state.tones.push_back({*process.toneHz, process.amplitude});
    }
    return state;
}

std::map<std::int32_t, AudioObjectID> SimulatedAudioSystem::processObjectsNow() {
    const Machine* machine = store.nowWithoutWaiting();
    return machine ? processObjectsOf(*machine) : std::map<std::int32_t, AudioObjectID>{};
}

void SimulatedAudioSystem::observeProcesses() {
    std::map<std::int32_t, AudioObjectID> now;
    {
        std::lock_guard lock(mutex);
        now = processObjectsNow();
    }
    // The maps are compared by pid and object together, so a process that comes back under the
    // same pid with a new object counts as a change too. The mutex has been released by now,
    // because a listener may call a method that takes it, such as setTapDescription.
    if (now != seenProcessObjects) {
        seenProcessObjects = now;
        listeners.notify(hw::kAudioObjectSystemObject, hw::kAudioHardwarePropertyProcessObjectList);
    }
    std::lock_guard lock(mutex);
    // Done only after the listeners have returned. Filling the set before the notification would
    // let a watcher thread pick up a new process's tone before a listener had the chance to
    // exclude it. Rebuilding it from scratch also drops the objects of processes that have gone.
    announcedObjects.clear();
    for (const auto& [pid, object] : now) announcedObjects.insert(object);
}

platform::ModelLayers SimulatedAudioSystem::layers(const Machine& machine) {
    // Taps keep a format of their own, so it is refreshed from the file before each use of the
    // models; otherwise a tap would go on reporting the rate and channels it was created with.
    local.setTapFormats(streamFormat(machine.tap));
    return {machine.model, local.model()};
}

// Holds the mutex until `read` returns, since the models it is given are built from the store's
// machine and the local objects, which another thread could otherwise change meanwhile. `read`
// must not call back into a method that locks.
OSStatus SimulatedAudioSystem::answerRead(const std::string& operation,
                                          const std::function<OSStatus(const platform::ModelLayers&)>& read) {
    std::lock_guard lock(mutex);
    const Machine* machine = store.now();
    if (!machine) return STATUS_STOPPED;
    if (const auto failure = machine->failureFor(operation)) return *failure;
    return read(layers(*machine));
}

OSStatus SimulatedAudioSystem::getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                   std::uint32_t qualifierSize, const void* qualifier,
                                                   std::uint32_t& dataSize) {
    return answerRead(readOperation("AudioObjectGetPropertyDataSize", address), [&](const platform::ModelLayers& models) {
        return platform::propertyDataSize(models, object, address, qualifierSize, qualifier, dataSize);
    });
}

OSStatus SimulatedAudioSystem::getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                               std::uint32_t qualifierSize, const void* qualifier,
                                               std::uint32_t& dataSize, void* data) {
    return answerRead(readOperation("AudioObjectGetPropertyData", address), [&](const platform::ModelLayers& models) {
        return platform::propertyData(models, object, address, qualifierSize, qualifier, dataSize, data);
    });
}

OSStatus SimulatedAudioSystem::getStringProperty(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                 std::uint32_t& dataSize, std::optional<std::string>& text) {
    return answerRead(readOperation("AudioObjectGetPropertyData", address), [&](const platform::ModelLayers& models) {
        return platform::stringProperty(models, object, address, dataSize, text);
    });
}

OSStatus SimulatedAudioSystem::setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                               std::uint32_t, const void*, std::uint32_t dataSize, const void* data) {
    std::lock_guard lock(mutex);
    // The check and the edit see the same fresh read under the file's lock, so the device cannot
    // be removed by another process between being checked and becoming the default.
    return store.change([&](MachineDocument& current, bool& changed) {
        if (const auto failure = current.machine.failureFor("AudioObjectSetPropertyData")) return *failure;
        platform::DefaultDeviceChange change;
        if (const OSStatus refused = platform::checkDefaultDeviceChange(layers(current.machine), object, address,
                                                                         dataSize, data, change);
            refused != hw::kAudioHardwareNoError) {
            return refused;
        }
        // Only the JSON is edited, since that is what gets written; `current.machine` still
        // describes the machine before the change.
        current.json[change.isInput ? "defaultInput" : "defaultOutput"] = change.device;
        changed = true;
        return hw::kAudioHardwareNoError;
    });
}

OSStatus SimulatedAudioSystem::createAggregateDevice(const nlohmann::json& description, AudioObjectID& outDeviceID) {
    const platform::AggregateRequest asked = platform::AggregateRequest::of(description);
    std::lock_guard lock(mutex);
    return store.change([&](MachineDocument& current, bool& changed) {
        const Machine& machine = current.machine;
        if (const auto failure = machine.failureFor("AudioHardwareCreateAggregateDevice")) return *failure;
        if (!asked.uid) return STATUS_ILLEGAL_OPERATION;
        // A uid must be unused both in the file and among this process's private aggregates. As
        // this runs under the file's lock, two processes asking for the same shared uid cannot
        // both succeed.
        if (deviceWithUid(machine.model.devices, *asked.uid) || deviceWithUid(local.model().devices, *asked.uid)) {
            return STATUS_ILLEGAL_OPERATION;
        }
        // Searches the file's objects and the local ones together, so the new id collides with
        // neither; the unknown object means that no id is left.
        const AudioObjectID id = layers(machine).nextFreeId();
        if (id == hw::kAudioObjectUnknown) return STATUS_ILLEGAL_OPERATION;

        json subDevices = json::array();
        std::uint64_t inputBuffers = 0;
        for (const std::optional<std::string>& sub : asked.subDevices) {
            const platform::ModelDevice* found = sub ? deviceWithUid(machine.model.devices, *sub) : nullptr;
            // A sub-device that is unnamed or not in the file is left out without failing the
            // call. Only the file's devices are searched, so a private aggregate cannot be a
            // sub-device.
            if (!found) continue;
            subDevices.push_back(found->id);
            inputBuffers += found->inputBuffers;
        }
        // However many taps are named, they add one buffer in all: sub-devices with 2 and 1 input
        // buffers and two taps give 2 + 1 + 1 = 4. The sum is capped at MAX_INPUT_BUFFERS when the
        // device is described below.
        if (!asked.tapUids.empty()) inputBuffers += 1;
        json device = {{"id", id},
                       {"uid", *asked.uid},
                       {"name", asked.name ? json(*asked.name) : json()},
                       {"inputBuffers", std::min<std::uint64_t>(inputBuffers, MAX_INPUT_BUFFERS)},
                       {"aggregate",
                        {{"mainSubDevice", asked.mainSubDevice ? json(*asked.mainSubDevice) : json()}, {"subDevices", subDevices}}}};
        if (asked.isPrivate) {
            // Exists only inside this process: in the file's shape, but never written to it.
            platform::Outcome<Machine> parsed = readMachine(json{{"devices", json::array({device})}});
            if (!parsed) return platform::STATUS_UNSPECIFIED;
            local.addPrivateAggregate(parsed->model.devices.front(), asked.tapUids);
        } else {
            if (!current.json.contains("devices")) current.json["devices"] = json::array();
            current.json["devices"].push_back(std::move(device));
            changed = true;
        }
        outDeviceID = id;
        return hw::kAudioHardwareNoError;
    });
}

OSStatus SimulatedAudioSystem::destroyAggregateDevice(AudioObjectID deviceID) {
    std::lock_guard lock(mutex);
    return store.change([&](MachineDocument& current, bool& changed) {
        const Machine& machine = current.machine;
        if (const auto failure = machine.failureFor("AudioHardwareDestroyAggregateDevice")) return *failure;
        // Private aggregates are tried first because they are not in the file; `changed` stays
        // false, so nothing is written for them.
        if (local.erasePrivateAggregate(deviceID)) return hw::kAudioHardwareNoError;
        const platform::ModelDevice* device = machine.model.findDevice(deviceID);
        if (!device) return STATUS_BAD_OBJECT;
        if (!device->isAggregate) return STATUS_ILLEGAL_OPERATION;
        json& devices = current.json["devices"];
        // The device's position in the parsed model is used as its position in the JSON array,
        // which holds only while parsing keeps every device in the file's order. A parser that
        // skipped or sorted entries would make this erase the wrong one.
        devices.erase(devices.begin() + (device - machine.model.devices.data()));
        // The system picks another input when its default goes, as the platform does.
        if (machine.model.defaultInput == deviceID) {
            AudioObjectID replacement = hw::kAudioObjectUnknown;
            // The parsed model still lists the erased device, hence the test on its id. The first
            // remaining device with an input wins, and with none left the default becomes the
            // unknown object. A lost default output gets no such replacement.
            for (const platform::ModelDevice& other : machine.model.devices) {
                if (other.id != deviceID && other.inputBuffers > 0) {
                    replacement = other.id;
                    break;
                }
            }
            current.json["defaultInput"] = replacement;
        }
        if (machine.model.defaultOutput == deviceID) current.json["defaultOutput"] = hw::kAudioObjectUnknown;
        changed = true;
        return hw::kAudioHardwareNoError;
    });
}

OSStatus SimulatedAudioSystem::createProcessTap(const hw::CATapDescription& description, AudioObjectID& outTapID) {
    std::lock_guard lock(mutex);
    OSStatus refusal = STATUS_STOPPED;
    const Machine* machine = admit("AudioHardwareCreateProcessTap", refusal);
    if (!machine) return refusal;
    if (!machine->processTaps) return STATUS_ILLEGAL_OPERATION;
    const AudioObjectID id = layers(*machine).nextFreeId();
    if (id == hw::kAudioObjectUnknown) return STATUS_ILLEGAL_OPERATION;
    // The tap lives in memory only, so this needs a read of the machine and no change to the file.
    local.addTap(id, streamFormat(machine->tap), description);
    outTapID = id;
    return hw::kAudioHardwareNoError;
}

OSStatus SimulatedAudioSystem::createIOProc(hw::AudioDeviceIOProcID& outIOProcID, AudioObjectID deviceID,
                                            const hw::DispatchQueue& queue, hw::AudioDeviceIOBlock block) {
    std::lock_guard lock(mutex);
    OSStatus refusal = STATUS_STOPPED;
    // Status 0 here stands for a platform that reports success but hands back no procedure.
    const Machine* machine = admit("AudioDeviceCreateIOProcIDWithBlock", refusal);
    if (!machine) return refusal;
    if (!layers(*machine).findDevice(deviceID)) return STATUS_BAD_DEVICE;
    outIOProcID = local.addIOProc(deviceID, queue, std::move(block));
    return hw::kAudioHardwareNoError;
}

OSStatus SimulatedAudioSystem::startDevice(AudioObjectID deviceID, hw::AudioDeviceIOProcID procID) {
    std::lock_guard lock(mutex);
    OSStatus refusal = STATUS_STOPPED;
    const Machine* machine = admit("AudioDeviceStart", refusal);
    if (!machine) return refusal;
    if (!layers(*machine).findDevice(deviceID)) return STATUS_BAD_DEVICE;
    if (procID == nullptr) return hw::kAudioHardwareNoError;  // the hardware runs, no procedure is called
    const hw::IOProc* proc = local.findIOProc(procID, deviceID);
    if (!proc) return STATUS_ILLEGAL_OPERATION;
    for (const platform::LocalObjects::CarriedTap& carried : local.tapsCarriedBy(deviceID)) {
        // The processes there now are playing already.
        const std::map<std::int32_t, AudioObjectID> objects = processObjectsOf(*machine);
        for (const auto& [pid, object] : objects) announcedObjects.insert(object);
        if (seenProcessObjects.empty()) seenProcessObjects = objects;
        const AudioObjectID tap = carried.id;
        TapDeliveryPlan plan{{machine->tap, {}}, [this, tap] { return tapStateNow(tap); }, proc->block, 0, proc->inputStreamsOn};
        // The aggregate's inputs begin with those of the devices it carries.
        if (const platform::ModelDevice* aggregate = local.findDevice(deviceID)) {
            for (const AudioObjectID sub : aggregate->subDevices) {
                if (const platform::ModelDevice* device = machine->model.findDevice(sub)) {
                    plan.deviceInputStreams += device->inputBuffers;
                }
            }
        }
        const std::vector<AudioObjectID>& excluded = carried.description.excludedProcesses;
        for (const MachineProcess& process : machine->processes) {
            const bool isExcluded = process.object != hw::kAudioObjectUnknown &&
                                    std::find(excluded.begin(), excluded.end(), process.object) != excluded.end();
            if (!isExcluded && process.toneHz) plan.state.tones.push_back({*process.toneHz, process.amplitude});
        }
        lastTapSettings = machine->tap;
        deliveries.push_back({deviceID, procID, startTapDelivery(std::move(plan))});
    }
    return hw::kAudioHardwareNoError;
}

OSStatus SimulatedAudioSystem::stopDevice(AudioObjectID deviceID, hw::AudioDeviceIOProcID procID) {
    std::vector<std::shared_ptr<TapDeliveryControl>> stopping;
    {
        std::lock_guard lock(mutex);
        const Machine* machine = store.now();
        if (!machine) return STATUS_STOPPED;
        if (!layers(*machine).findDevice(deviceID)) return STATUS_BAD_DEVICE;
        for (auto running = deliveries.begin(); running != deliveries.end();) {
            if (running->device != deviceID || running->proc != procID) {
                ++running;
                continue;
            }
            stopping.push_back(running->control);
            running = deliveries.erase(running);
        }
    }
    // Outside the lock: the delivering thread may be asking for the tap's state.
    for (const std::shared_ptr<TapDeliveryControl>& delivery : stopping) delivery->stop();
    return hw::kAudioHardwareNoError;
}

OSStatus SimulatedAudioSystem::destroyIOProc(AudioObjectID deviceID, hw::AudioDeviceIOProcID procID) {
    std::lock_guard lock(mutex);
    const bool running = std::any_of(deliveries.begin(), deliveries.end(), [&](const RunningDelivery& delivery) {
        return delivery.device == deviceID && delivery.proc == procID;
    });
    if (running) return STATUS_ILLEGAL_OPERATION;  // stopped first, as the platform asks
    return local.eraseIOProc(procID, deviceID) ? hw::kAudioHardwareNoError : STATUS_BAD_OBJECT;
}

OSStatus SimulatedAudioSystem::setInputStreamUsage(AudioObjectID deviceID, hw::AudioDeviceIOProcID procID,
                                                  const std::vector<bool>& streamIsOn) {
    std::lock_guard lock(mutex);
    OSStatus refusal = STATUS_STOPPED;
    const Machine* machine = admit("AudioObjectSetPropertyData", refusal);
    if (!machine) return refusal;
    const platform::ModelDevice* device = layers(*machine).findDevice(deviceID);
    if (!device) return STATUS_BAD_OBJECT;
    return local.setInputStreamUsage(*device, procID, streamIsOn);
}

OSStatus SimulatedAudioSystem::setTapDescription(AudioObjectID tapID, const hw::CATapDescription& description) {
    std::lock_guard lock(mutex);
    OSStatus refusal = STATUS_STOPPED;
    if (!admit("AudioObjectSetPropertyData", refusal)) return refusal;
    // A running delivery needs no restart: tapStateNow looks up the description each time it is
    // asked, so new exclusions take effect at a later poll.
    return local.setTapDescription(tapID, description);
}

OSStatus SimulatedAudioSystem::addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                   hw::AudioObjectPropertyListenerBlock listener) {
    {
        std::lock_guard lock(mutex);
        const Machine* machine = store.now();
        if (!machine) return STATUS_STOPPED;
        if (seenProcessObjects.empty()) seenProcessObjects = processObjectsNow();
        if (!seenDevices) seenDevices = platform::devicesSeenIn(machine->model);
    }
    return listeners.add(object, address, std::move(listener));
}

OSStatus SimulatedAudioSystem::destroyProcessTap(AudioObjectID tapID) {
    std::lock_guard lock(mutex);
    // The file is not consulted, so a tap can be destroyed even while the machine is unusable.
    return local.eraseTap(tapID) ? hw::kAudioHardwareNoError : STATUS_BAD_OBJECT;
}

bool SimulatedAudioSystem::processTapsAvailable() {
    std::lock_guard lock(mutex);
    const Machine* machine = store.now();
    // An unusable machine counts as having taps, so the caller goes on to createProcessTap and
    // gets the 'stop' status there instead of being told that taps are unsupported.
    return !machine || machine->processTaps;
}

// The machine's IO blocks stand for the platform's IO thread.
bool SimulatedAudioSystem::ioBlockMayWrite(hw::AudioObjectID) { return false; }

int SimulatedAudioSystem::notificationDescriptor() {
    std::call_once(lookTimerMade, [this] {
        // The machine is looked at every PROCESS_LOOK_INTERVAL: the timer's expiries are the news.
        lookTimer = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        const auto interval = std::chrono::duration_cast<std::chrono::nanoseconds>(PROCESS_LOOK_INTERVAL).count();
        const timespec every{static_cast<time_t>(interval / 1000000000), static_cast<long>(interval % 1000000000)};
        const itimerspec schedule{every, every};
        if (lookTimer >= 0) ::timerfd_settime(lookTimer, 0, &schedule, nullptr);
    });
    return lookTimer;
}

OSStatus SimulatedAudioSystem::deliverNotifications() {
    std::uint64_t expiries = 0;
    if (lookTimer >= 0) (void)!::read(lookTimer, &expiries, sizeof expiries);
    observeProcesses();
    observeDevices();
    return hw::kAudioHardwareNoError;
}

void SimulatedAudioSystem::observeDevices() {
    std::optional<platform::DevicesSeen> now;
    {
        std::lock_guard lock(mutex);
        if (const Machine* machine = store.nowWithoutWaiting()) now = platform::devicesSeenIn(machine->model);
    }
    // A machine file that cannot be read for a moment changes nothing that the listeners know.
    if (!now) return;
    if (!seenDevices) {
        seenDevices = now;
        return;
    }
    const platform::DevicesSeen before = *seenDevices;
    seenDevices = now;
    listeners.notifyDeviceChanges(before, *now);
}

}  // namespace zentavo::sim
