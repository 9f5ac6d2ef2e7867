#include "SimulatedAudioSystem.h"

#include <algorithm>
#include <cstdio>
#include <thread>

#include "PropertyServer.h"
#include "Statuses.h"
#include "TapDelivery.h"
#include "TapDescription.h"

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

constexpr std::uint32_t LINEAR_PCM = hw::fourCC("lpcm");
// How often the main loop looks for processes that gained or lost their audio objects.
constexpr std::chrono::milliseconds PROCESS_LOOK_INTERVAL{100};
constexpr std::uint32_t FLOAT_PACKED = 9;  // kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked

const json& member(const json& object, const char* key) {
    static const json absent;
    if (!object.is_object()) return absent;
    const auto found = object.find(key);
    return found == object.end() ? absent : *found;
}

std::string readOperation(const char* op, const AudioObjectPropertyAddress& address) {
    return std::string(op) + ":" + hw::fourCCText(address.mSelector);
}

// Strings reach the platform as platform strings, which hold no invalid UTF-8: such bytes arrive
// replaced, exactly as the platform's conversion would leave them.
json asPlatformStrings(const nlohmann::json& description) {
    return json::parse(description.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

hw::AudioStreamBasicDescription streamFormat(const TapSettings& tap) {
    hw::AudioStreamBasicDescription format{};
    format.mSampleRate = tap.rate;
    format.mFormatID = LINEAR_PCM;
    format.mFormatFlags = FLOAT_PACKED;
    format.mBytesPerPacket = 4 * tap.channels;
    format.mFramesPerPacket = 1;
    format.mBytesPerFrame = 4 * tap.channels;
    format.mChannelsPerFrame = tap.channels;
    format.mBitsPerChannel = 32;
    return format;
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

SimulatedAudioSystem::SimulatedAudioSystem() : where(resolveMachinePath()) {}

std::unique_ptr<platform::AudioSystem> makeSimulatedAudioSystem() { return std::make_unique<SimulatedAudioSystem>(); }

void SimulatedAudioSystem::reportProblem(const std::string& reason) {
    if (problemReported) return;
    problemReported = true;
    const std::string line = "zentavo audio simulator: " + where.path + ": " + reason + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

const Machine* SimulatedAudioSystem::machineNow() {
    const std::optional<FileVersion> version = versionAt(where.path);
    if (document && version == document->version) return &document->machine;
    if (!problem.empty() && version == problemVersion) return nullptr;
    MachineDocument fresh;
    if (std::string reason = loadMachine(where, fresh); !reason.empty()) {
        document.reset();
        problem = std::move(reason);
        problemVersion = versionAt(where.path);
        reportProblem(problem);
        return nullptr;
    }
    problem.clear();
    document = std::move(fresh);
    return &document->machine;
}

OSStatus SimulatedAudioSystem::changeMachine(const std::function<OSStatus(MachineDocument&, bool&)>& work) {
    MachineDocument fresh;
    OSStatus status = STATUS_STOPPED;
    std::string reason;
    const ChangeOutcome outcome = sim::changeMachine(
        where, fresh,
        [&](MachineDocument& current) {
            bool changed = false;
            status = work(current, changed);
            return changed;
        },
        reason);
    if (outcome == ChangeOutcome::Failed) {
        reportProblem(reason);
        return STATUS_STOPPED;
    }
    problem.clear();
    document = std::move(fresh);
    return outcome == ChangeOutcome::Refused ? platform::STATUS_UNSPECIFIED : status;
}

const Machine* SimulatedAudioSystem::machineWithoutWaiting() {
    if (document && versionAt(where.path) == document->version) return &document->machine;
    // The file changed: read it without waiting for its lock. A running device or the main loop
    // does not stall on a file.
    MachineDocument fresh;
    if (!loadMachine(where, fresh, std::chrono::milliseconds(0)).empty()) return document ? &document->machine : nullptr;
    problem.clear();
    document = std::move(fresh);
    return &document->machine;
}

TapState SimulatedAudioSystem::tapStateNow(AudioObjectID tapID) {
    std::lock_guard lock(mutex);
    const Machine* machine = machineWithoutWaiting();
    TapState state{machine ? machine->tap : lastTapSettings, {}};
    lastTapSettings = state.settings;
    const auto description = tapDescriptions.find(tapID);
    if (!machine || description == tapDescriptions.end()) return state;
    const std::vector<AudioObjectID>& excluded = description->second.excludedProcesses;
    for (const MachineProcess& process : machine->processes) {
        if (!process.toneHz) continue;
        const bool hasObject = process.object != hw::kAudioObjectUnknown;
        if (hasObject && !announcedObjects.contains(process.object)) continue;  // not started yet
        if (hasObject && std::find(excluded.begin(), excluded.end(), process.object) != excluded.end()) continue;
        state.tones.push_back({*process.toneHz, process.amplitude});
    }
    return state;
}

std::map<std::int32_t, AudioObjectID> SimulatedAudioSystem::processObjectsNow() {
    const Machine* machine = machineWithoutWaiting();
    return machine ? processObjectsOf(*machine) : std::map<std::int32_t, AudioObjectID>{};
}

void SimulatedAudioSystem::observeProcesses() {
    std::map<std::int32_t, AudioObjectID> now;
    {
        std::lock_guard lock(mutex);
        now = processObjectsNow();
    }
    if (now != seenProcessObjects) {
        seenProcessObjects = now;
        listeners.notify(hw::kAudioObjectSystemObject, hw::kAudioHardwarePropertyProcessObjectList);
    }
    std::lock_guard lock(mutex);
    announcedObjects.clear();
    for (const auto& [pid, object] : now) announcedObjects.insert(object);
}

platform::ModelLayers SimulatedAudioSystem::layers(const Machine& machine) {
    for (platform::ModelTap& tap : local.taps) tap.format = streamFormat(machine.tap);
    return {machine.model, local};
}

OSStatus SimulatedAudioSystem::answerRead(const std::string& operation,
                                          const std::function<OSStatus(const platform::ModelLayers&)>& read) {
    std::lock_guard lock(mutex);
    const Machine* machine = machineNow();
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
    return changeMachine([&](MachineDocument& current, bool& changed) {
        if (const auto failure = current.machine.failureFor("AudioObjectSetPropertyData")) return *failure;
        platform::DefaultDeviceChange change;
        if (const OSStatus refused = platform::checkDefaultDeviceChange(layers(current.machine), object, address,
                                                                         dataSize, data, change);
            refused != hw::kAudioHardwareNoError) {
            return refused;
        }
        current.json[change.isInput ? "defaultInput" : "defaultOutput"] = change.device;
        changed = true;
        return hw::kAudioHardwareNoError;
    });
}

OSStatus SimulatedAudioSystem::createAggregateDevice(const nlohmann::json& description, AudioObjectID& outDeviceID) {
    const json asked = asPlatformStrings(description);
    const bool isPrivate = member(asked, "private") == true;
    std::lock_guard lock(mutex);
    return changeMachine([&](MachineDocument& current, bool& changed) {
        const Machine& machine = current.machine;
        if (const auto failure = machine.failureFor("AudioHardwareCreateAggregateDevice")) return *failure;
        if (!member(asked, "uid").is_string()) return STATUS_ILLEGAL_OPERATION;
        const std::string uid = asked["uid"];
        if (deviceWithUid(machine.model.devices, uid) || deviceWithUid(local.devices, uid)) return STATUS_ILLEGAL_OPERATION;
        const AudioObjectID id = layers(machine).nextFreeId();
        if (id == hw::kAudioObjectUnknown) return STATUS_ILLEGAL_OPERATION;

        json subDevices = json::array();
        std::uint64_t inputBuffers = 0;
        for (const json& sub : member(asked, "subdevices")) {
            if (!member(sub, "uid").is_string()) continue;
            const platform::ModelDevice* found = deviceWithUid(machine.model.devices, sub["uid"].get<std::string>());
            if (!found) continue;
            subDevices.push_back(found->id);
            inputBuffers += found->inputBuffers;
        }
        std::vector<std::string> tapUids;
        for (const json& tap : member(asked, "taps")) {
            if (member(tap, "uid").is_string()) tapUids.push_back(tap["uid"]);
        }
        if (!tapUids.empty()) inputBuffers += 1;
        const json& master = member(asked, "master");
        json device = {{"id", id},
                       {"uid", uid},
                       {"name", member(asked, "name").is_string() ? asked["name"] : json()},
                       {"inputBuffers", std::min<std::uint64_t>(inputBuffers, MAX_INPUT_BUFFERS)},
                       {"aggregate", {{"mainSubDevice", master.is_string() ? master : json()}, {"subDevices", subDevices}}}};
        if (isPrivate) {
            // Exists only inside this process: in the file's shape, but never written to it.
            Machine parsed;
            readMachine(json{{"devices", json::array({device})}}, parsed);
            local.devices.push_back(parsed.model.devices.front());
            local.index();
            privateDeviceTaps[id] = std::move(tapUids);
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
    return changeMachine([&](MachineDocument& current, bool& changed) {
        const Machine& machine = current.machine;
        if (const auto failure = machine.failureFor("AudioHardwareDestroyAggregateDevice")) return *failure;
        if (local.eraseDevice(deviceID)) {
            privateDeviceTaps.erase(deviceID);
            return hw::kAudioHardwareNoError;
        }
        const platform::ModelDevice* device = machine.model.findDevice(deviceID);
        if (!device) return STATUS_BAD_OBJECT;
        if (!device->isAggregate) return STATUS_ILLEGAL_OPERATION;
        json& devices = current.json["devices"];
        devices.erase(devices.begin() + (device - machine.model.devices.data()));
        // The system picks another input when its default goes, as the platform does.
        if (machine.model.defaultInput == deviceID) {
            AudioObjectID replacement = hw::kAudioObjectUnknown;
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
    const Machine* machine = machineNow();
    if (!machine) return STATUS_STOPPED;
    if (const auto failure = machine->failureFor("AudioHardwareCreateProcessTap")) return *failure;
    if (!machine->processTaps) return STATUS_ILLEGAL_OPERATION;
    const AudioObjectID id = layers(*machine).nextFreeId();
    if (id == hw::kAudioObjectUnknown) return STATUS_ILLEGAL_OPERATION;
    local.taps.push_back({id, streamFormat(machine->tap)});
    tapDescriptions.emplace(id, description.platform());
    outTapID = id;
    return hw::kAudioHardwareNoError;
}

OSStatus SimulatedAudioSystem::createIOProc(hw::AudioDeviceIOProcID& outIOProcID, AudioObjectID deviceID,
                                            const hw::DispatchQueue& queue, hw::AudioDeviceIOBlock block) {
    std::lock_guard lock(mutex);
    const Machine* machine = machineNow();
    if (!machine) return STATUS_STOPPED;
    // Status 0 here stands for a platform that reports success but hands back no procedure.
    if (const auto failure = machine->failureFor("AudioDeviceCreateIOProcIDWithBlock")) return *failure;
    if (!layers(*machine).findDevice(deviceID)) return STATUS_BAD_DEVICE;
    ioProcs.push_back(std::make_unique<hw::IOProc>(hw::IOProc{deviceID, queue, std::move(block), {}}));
    outIOProcID = ioProcs.back().get();
    return hw::kAudioHardwareNoError;
}

OSStatus SimulatedAudioSystem::startDevice(AudioObjectID deviceID, hw::AudioDeviceIOProcID procID) {
    std::lock_guard lock(mutex);
    const Machine* machine = machineNow();
    if (!machine) return STATUS_STOPPED;
    if (const auto failure = machine->failureFor("AudioDeviceStart")) return *failure;
    if (!layers(*machine).findDevice(deviceID)) return STATUS_BAD_DEVICE;
    if (procID == nullptr) return hw::kAudioHardwareNoError;  // the hardware runs, no procedure is called
    const auto proc = std::find_if(ioProcs.begin(), ioProcs.end(),
                                   [procID](const auto& registered) { return registered.get() == procID; });
    if (proc == ioProcs.end() || (*proc)->device != deviceID) return STATUS_ILLEGAL_OPERATION;
    const auto carried = privateDeviceTaps.find(deviceID);
    if (carried == privateDeviceTaps.end()) return hw::kAudioHardwareNoError;  // no tap on it: nothing to deliver
    for (const std::string& tapUid : carried->second) {
        for (const auto& [tapId, description] : tapDescriptions) {
            if (description.uuid != tapUid) continue;
            // The processes there now are playing already.
            const std::map<std::int32_t, AudioObjectID> objects = processObjectsOf(*machine);
            for (const auto& [pid, object] : objects) announcedObjects.insert(object);
            if (seenProcessObjects.empty()) seenProcessObjects = objects;
            const AudioObjectID tap = tapId;  // a structured binding cannot be captured before C++20
            TapDeliveryPlan plan{{machine->tap, {}}, [this, tap] { return tapStateNow(tap); }, (*proc)->block, 0, (*proc)->inputStreamsOn};
            // The aggregate's inputs begin with those of the devices it carries.
            if (const platform::ModelDevice* aggregate = local.findDevice(deviceID)) {
                for (const AudioObjectID sub : aggregate->subDevices) {
                    if (const platform::ModelDevice* carried = machine->model.findDevice(sub)) {
                        plan.deviceInputStreams += carried->inputBuffers;
                    }
                }
            }
            const std::vector<AudioObjectID>& excluded = description.excludedProcesses;
            for (const MachineProcess& process : machine->processes) {
                const bool isExcluded = process.object != hw::kAudioObjectUnknown &&
                                        std::find(excluded.begin(), excluded.end(), process.object) != excluded.end();
                if (!isExcluded && process.toneHz) plan.state.tones.push_back({*process.toneHz, process.amplitude});
            }
            lastTapSettings = machine->tap;
            startTapDelivery(std::move(plan));
        }
    }
    return hw::kAudioHardwareNoError;
}

OSStatus SimulatedAudioSystem::setInputStreamUsage(AudioObjectID deviceID, hw::AudioDeviceIOProcID procID,
                                                  const std::vector<bool>& streamIsOn) {
    std::lock_guard lock(mutex);
    const Machine* machine = machineNow();
    if (!machine) return STATUS_STOPPED;
    if (const auto failure = machine->failureFor("AudioObjectSetPropertyData")) return *failure;
    const platform::ModelDevice* device = layers(*machine).findDevice(deviceID);
    if (!device) return STATUS_BAD_OBJECT;
    const auto proc = std::find_if(ioProcs.begin(), ioProcs.end(),
                                   [procID](const auto& registered) { return registered.get() == procID; });
    if (proc == ioProcs.end() || (*proc)->device != deviceID) return STATUS_ILLEGAL_OPERATION;
    if (streamIsOn.size() != device->inputBuffers) return platform::STATUS_BAD_PROPERTY_SIZE;
    (*proc)->inputStreamsOn = streamIsOn;
    return hw::kAudioHardwareNoError;
}

OSStatus SimulatedAudioSystem::setTapDescription(AudioObjectID tapID, const hw::CATapDescription& description) {
    std::lock_guard lock(mutex);
    const Machine* machine = machineNow();
    if (!machine) return STATUS_STOPPED;
    if (const auto failure = machine->failureFor("AudioObjectSetPropertyData")) return *failure;
    const auto tap = tapDescriptions.find(tapID);
    if (tap == tapDescriptions.end()) return STATUS_BAD_OBJECT;
    // A description names its tap: another tap's cannot be given to this one.
    if (description.UUIDString() != tap->second.uuid) return STATUS_ILLEGAL_OPERATION;
    tap->second = description.platform();
    return hw::kAudioHardwareNoError;
}

OSStatus SimulatedAudioSystem::addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                   hw::AudioObjectPropertyListenerBlock listener) {
    {
        std::lock_guard lock(mutex);
        if (!machineNow()) return STATUS_STOPPED;
        if (seenProcessObjects.empty()) seenProcessObjects = processObjectsNow();
    }
    return listeners.add(object, address, std::move(listener));
}

OSStatus SimulatedAudioSystem::destroyProcessTap(AudioObjectID tapID) {
    std::lock_guard lock(mutex);
    if (!tapDescriptions.erase(tapID)) return STATUS_BAD_OBJECT;
    std::erase_if(local.taps, [tapID](const platform::ModelTap& tap) { return tap.id == tapID; });
    local.index();
    return hw::kAudioHardwareNoError;
}

bool SimulatedAudioSystem::processTapsAvailable() {
    std::lock_guard lock(mutex);
    const Machine* machine = machineNow();
    return !machine || machine->processTaps;
}

OSStatus SimulatedAudioSystem::runMainLoop(std::chrono::seconds interval, const std::function<void()>& onFire,
                                           const std::function<void()>& onStop) {
    sigset_t stops;
    sigemptyset(&stops);
    for (const int signal : hw::STOP_SIGNALS) sigaddset(&stops, signal);
    // Absolute deadlines, so that the interval does not drift.
    auto nextFire = std::chrono::steady_clock::now() + interval;
    for (auto nextLook = std::chrono::steady_clock::now() + PROCESS_LOOK_INTERVAL;; nextLook += PROCESS_LOOK_INTERVAL) {
        // The stop signals are blocked: they wait here, taken the moment they come.
        for (auto now = std::chrono::steady_clock::now(); now < std::min(nextFire, nextLook); now = std::chrono::steady_clock::now()) {
            const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(std::min(nextFire, nextLook) - now).count();
            const timespec timeout{static_cast<time_t>(wait / 1000000000), static_cast<long>(wait % 1000000000)};
            if (::sigtimedwait(&stops, nullptr, &timeout) > 0) onStop();
        }
        observeProcesses();
        if (std::chrono::steady_clock::now() >= nextFire) {
            onFire();
            nextFire += interval;
        }
        nextLook = std::max(nextLook, std::chrono::steady_clock::now());
    }
}

}  // namespace zentavo::sim
