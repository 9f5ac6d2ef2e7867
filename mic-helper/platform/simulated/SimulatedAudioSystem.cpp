#include "SimulatedAudioSystem.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "TapDelivery.h"
#include "TapDescription.h"

namespace zentavo::hw {

// An IO procedure registered on a device: the block and the queue it runs on.
struct IOProc {
    AudioObjectID device = 0;
    DispatchQueue queue;
    AudioDeviceIOBlock block;
};

}  // namespace zentavo::hw

namespace zentavo::sim {

using hw::AudioObjectID;
using hw::AudioObjectPropertyAddress;
using hw::OSStatus;
using json = nlohmann::ordered_json;

namespace {

constexpr std::uint32_t ID_SIZE = sizeof(AudioObjectID);
constexpr std::uint32_t BUFFER_LIST_HEADER_SIZE = offsetof(hw::AudioBufferList, mBuffers);
constexpr std::uint32_t LINEAR_PCM = hw::fourCC("lpcm");
constexpr std::uint32_t FLOAT_PACKED = 9;  // kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked

const json& member(const json& object, const char* key) {
    static const json absent;
    const auto found = object.find(key);
    return found == object.end() ? absent : *found;
}

std::string readOperation(const char* op, const AudioObjectPropertyAddress& address) {
    return std::string(op) + ":" + hw::fourCCText(address.mSelector);
}

json addressLog(const char* op, AudioObjectID object, const AudioObjectPropertyAddress& address,
                std::uint32_t qualifierSize, const void* qualifier) {
    json line = {{"op", op},
                 {"object", object},
                 {"selector", hw::fourCCText(address.mSelector)},
                 {"scope", hw::fourCCText(address.mScope)},
                 {"element", address.mElement}};
    if (qualifier && qualifierSize == sizeof(std::int32_t)) {
        std::int32_t value = 0;
        std::memcpy(&value, qualifier, sizeof value);
        line["qualifier"] = value;
    }
    return line;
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

}  // namespace

// A property's value, before it is copied out in the platform's layout.
struct SimulatedAudioSystem::PropertyValue {
    enum class Kind { Ids, Id, String, BufferList, StreamFormat } kind = Kind::Id;
    std::vector<AudioObjectID> ids;
    std::optional<std::string> text;
    std::uint32_t bufferCount = 0;
    hw::AudioStreamBasicDescription format{};

    std::uint32_t byteSize() const {
        switch (kind) {
            case Kind::Ids: return static_cast<std::uint32_t>(ids.size()) * ID_SIZE;
            case Kind::Id: return ID_SIZE;
            case Kind::String: return hw::STRING_REFERENCE_SIZE;
            case Kind::BufferList: return BUFFER_LIST_HEADER_SIZE + bufferCount * sizeof(hw::AudioBuffer);
            case Kind::StreamFormat: return sizeof(hw::AudioStreamBasicDescription);
        }
        return 0;
    }

    static PropertyValue ofIds(std::vector<AudioObjectID> ids) { return {Kind::Ids, std::move(ids), {}, 0, {}}; }
    static PropertyValue ofId(AudioObjectID id) { return {Kind::Id, {id}, {}, 0, {}}; }
    static PropertyValue ofText(std::optional<std::string> text) { return {Kind::String, {}, std::move(text), 0, {}}; }
};

SimulatedAudioSystem& SimulatedAudioSystem::instance() {
    // Never destroyed: device threads may still use it while the process ends.
    static SimulatedAudioSystem* const system = new SimulatedAudioSystem();
    return *system;
}

SimulatedAudioSystem::SimulatedAudioSystem() : where(resolveMachinePath()) {}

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
    const std::string reason = sim::changeMachine(where, fresh, [&](MachineDocument& current) {
        bool changed = false;
        status = work(current, changed);
        return changed;
    });
    if (!reason.empty()) {
        reportProblem(reason);
        return STATUS_STOPPED;
    }
    problem.clear();
    document = std::move(fresh);
    return status;
}

TapSettings SimulatedAudioSystem::tapSettingsNow() {
    std::lock_guard lock(mutex);
    if (const Machine* machine = machineNow()) lastTapSettings = machine->tap;
    return lastTapSettings;
}

const MachineDevice* SimulatedAudioSystem::findDevice(const Machine& machine, AudioObjectID id) const {
    if (const MachineDevice* device = machine.findDevice(id)) return device;
    for (const PrivateDevice& local : privateDevices) {
        if (local.device.id == id) return &local.device;
    }
    return nullptr;
}

AudioObjectID SimulatedAudioSystem::nextFreeId(const Machine& machine) const {
    AudioObjectID largest = machine.largestId();
    for (const PrivateDevice& local : privateDevices) largest = std::max(largest, local.device.id);
    for (const Tap& tap : taps) largest = std::max(largest, tap.id);
    return largest == UINT32_MAX ? hw::kAudioObjectUnknown : largest + 1;
}

OSStatus SimulatedAudioSystem::lookupProperty(const Machine& machine, AudioObjectID object,
                                              const AudioObjectPropertyAddress& address, std::uint32_t qualifierSize,
                                              const void* qualifier, PropertyValue& value) const {
    const hw::PropertyCode selector = address.mSelector;
    if (object == hw::kAudioObjectSystemObject) {
        if (selector == hw::kAudioHardwarePropertyDevices) {
            std::vector<AudioObjectID> ids;
            ids.reserve(machine.devices.size() + privateDevices.size());
            for (const MachineDevice& device : machine.devices) ids.push_back(device.id);
            for (const PrivateDevice& local : privateDevices) ids.push_back(local.device.id);
            value = PropertyValue::ofIds(std::move(ids));
        } else if (selector == hw::kAudioHardwarePropertyDefaultInputDevice) {
            value = PropertyValue::ofId(machine.defaultInput);
        } else if (selector == hw::kAudioHardwarePropertyDefaultOutputDevice) {
            value = PropertyValue::ofId(machine.defaultOutput);
        } else if (selector == hw::kAudioHardwarePropertyTranslatePIDToProcessObject) {
            if (!qualifier || qualifierSize != sizeof(std::int32_t)) return STATUS_BAD_PROPERTY_SIZE;
            std::int32_t pid = 0;
            std::memcpy(&pid, qualifier, sizeof pid);
            const MachineProcess* process = machine.findProcess(pid);
            value = PropertyValue::ofId(process ? process->object : hw::kAudioObjectUnknown);
        } else {
            return STATUS_UNKNOWN_PROPERTY;
        }
        return hw::kAudioHardwareNoError;
    }

    if (const MachineDevice* device = findDevice(machine, object)) {
        // A member that is missing cannot be read; one that is null reads as a null reference.
        const auto text = [&value](const MachineText& property) {
            if (!property.readable) return STATUS_UNKNOWN_PROPERTY;
            value = PropertyValue::ofText(property.value);
            return hw::kAudioHardwareNoError;
        };
        if (selector == hw::kAudioDevicePropertyDeviceUID) return text(device->uid);
        if (selector == hw::kAudioObjectPropertyName) return text(device->name);
        if (selector == hw::kAudioAggregateDevicePropertyMainSubDevice) {
            return device->isAggregate ? text(device->mainSubDevice) : STATUS_UNKNOWN_PROPERTY;
        }
        if (selector == hw::kAudioDevicePropertyStreamConfiguration) {
            value = {PropertyValue::Kind::BufferList, {}, {}, 0, {}};
            if (address.mScope == hw::kAudioObjectPropertyScopeInput) value.bufferCount = device->inputBuffers;
            return hw::kAudioHardwareNoError;
        }
        if (selector == hw::kAudioAggregateDevicePropertyActiveSubDeviceList && device->isAggregate) {
            value = PropertyValue::ofIds(device->subDevices);
            return hw::kAudioHardwareNoError;
        }
        return STATUS_UNKNOWN_PROPERTY;
    }

    for (const Tap& tap : taps) {
        if (tap.id != object) continue;
        if (selector != hw::kAudioTapPropertyFormat) return STATUS_UNKNOWN_PROPERTY;
        value = {PropertyValue::Kind::StreamFormat, {}, {}, 0, streamFormat(machine.tap)};
        return hw::kAudioHardwareNoError;
    }
    return machine.hasProcessObject(object) ? STATUS_UNKNOWN_PROPERTY : STATUS_BAD_OBJECT;
}

OSStatus SimulatedAudioSystem::getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                   std::uint32_t qualifierSize, const void* qualifier,
                                                   std::uint32_t& dataSize) {
    const OSStatus status = [&] {
        std::lock_guard lock(mutex);
        const Machine* machine = machineNow();
        if (!machine) return STATUS_STOPPED;
        if (const auto failure = machine->failureFor(readOperation("AudioObjectGetPropertyDataSize", address))) return *failure;
        PropertyValue value;
        const OSStatus found = lookupProperty(*machine, object, address, qualifierSize, qualifier, value);
        if (found == hw::kAudioHardwareNoError) dataSize = value.byteSize();
        return found;
    }();
    json line = addressLog("AudioObjectGetPropertyDataSize", object, address, qualifierSize, qualifier);
    line["status"] = status;
    line["size"] = dataSize;
    log.append(line);
    return status;
}

OSStatus SimulatedAudioSystem::getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                               std::uint32_t qualifierSize, const void* qualifier,
                                               std::uint32_t& dataSize, void* data) {
    json line = addressLog("AudioObjectGetPropertyData", object, address, qualifierSize, qualifier);
    line["size"] = dataSize;
    json logged;
    const OSStatus status = [&] {
        std::lock_guard lock(mutex);
        const Machine* machine = machineNow();
        if (!machine) return STATUS_STOPPED;
        if (const auto failure = machine->failureFor(readOperation("AudioObjectGetPropertyData", address))) return *failure;
        PropertyValue value;
        if (const OSStatus found = lookupProperty(*machine, object, address, qualifierSize, qualifier, value);
            found != hw::kAudioHardwareNoError) {
            return found;
        }
        switch (value.kind) {
            case PropertyValue::Kind::Ids: {
                // As many identifiers as fit; the caller's remaining entries stay as they were.
                const std::size_t count = std::min<std::size_t>(value.ids.size(), dataSize / ID_SIZE);
                if (count > 0) std::memcpy(data, value.ids.data(), count * ID_SIZE);
                dataSize = static_cast<std::uint32_t>(count * ID_SIZE);
                logged = std::vector<AudioObjectID>(value.ids.begin(), value.ids.begin() + static_cast<std::ptrdiff_t>(count));
                return hw::kAudioHardwareNoError;
            }
            case PropertyValue::Kind::Id:
                if (dataSize < ID_SIZE) return STATUS_BAD_PROPERTY_SIZE;
                std::memcpy(data, value.ids.data(), ID_SIZE);
                dataSize = ID_SIZE;
                logged = value.ids.front();
                return hw::kAudioHardwareNoError;
            case PropertyValue::Kind::BufferList: {
                if (dataSize < value.byteSize()) return STATUS_BAD_PROPERTY_SIZE;
                std::memset(data, 0, value.byteSize());
                std::memcpy(data, &value.bufferCount, sizeof value.bufferCount);
                dataSize = value.byteSize();
                logged = {{"mNumberBuffers", value.bufferCount}};
                return hw::kAudioHardwareNoError;
            }
            case PropertyValue::Kind::StreamFormat:
                if (dataSize < sizeof value.format) return STATUS_BAD_PROPERTY_SIZE;
                std::memcpy(data, &value.format, sizeof value.format);
                dataSize = sizeof value.format;
                logged = {{"mSampleRate", value.format.mSampleRate}, {"mChannelsPerFrame", value.format.mChannelsPerFrame}};
                return hw::kAudioHardwareNoError;
            case PropertyValue::Kind::String:
                break;
        }
        return STATUS_BAD_PROPERTY_SIZE;  // a string is read as a string reference only
    }();
    line["status"] = status;
    if (status == hw::kAudioHardwareNoError) line["value"] = logged;
    log.append(line);
    return status;
}

OSStatus SimulatedAudioSystem::getStringProperty(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                 std::uint32_t& dataSize, std::optional<std::string>& text) {
    json line = addressLog("AudioObjectGetPropertyData", object, address, 0, nullptr);
    line["size"] = dataSize;
    const OSStatus status = [&] {
        std::lock_guard lock(mutex);
        const Machine* machine = machineNow();
        if (!machine) return STATUS_STOPPED;
        if (const auto failure = machine->failureFor(readOperation("AudioObjectGetPropertyData", address))) return *failure;
        PropertyValue value;
        if (const OSStatus found = lookupProperty(*machine, object, address, 0, nullptr, value);
            found != hw::kAudioHardwareNoError) {
            return found;
        }
        if (value.kind != PropertyValue::Kind::String || dataSize < hw::STRING_REFERENCE_SIZE) return STATUS_BAD_PROPERTY_SIZE;
        text = value.text;
        dataSize = hw::STRING_REFERENCE_SIZE;
        return hw::kAudioHardwareNoError;
    }();
    line["status"] = status;
    if (status == hw::kAudioHardwareNoError) line["value"] = text ? json(*text) : json();
    log.append(line);
    return status;
}

OSStatus SimulatedAudioSystem::setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                               std::uint32_t qualifierSize, const void* qualifier,
                                               std::uint32_t dataSize, const void* data) {
    json line = addressLog("AudioObjectSetPropertyData", object, address, qualifierSize, qualifier);
    AudioObjectID newId = 0;
    if (data && dataSize == ID_SIZE) {
        std::memcpy(&newId, data, ID_SIZE);
        line["data"] = newId;
    } else {
        line["data"] = nullptr;
    }
    const OSStatus status = [&] {
        std::lock_guard lock(mutex);
        return changeMachine([&](MachineDocument& current, bool& changed) {
            const Machine& machine = current.machine;
            if (const auto failure = machine.failureFor("AudioObjectSetPropertyData")) return *failure;
            const bool isDefaultInput = address.mSelector == hw::kAudioHardwarePropertyDefaultInputDevice;
            const bool isDefaultOutput = address.mSelector == hw::kAudioHardwarePropertyDefaultOutputDevice;
            if (object != hw::kAudioObjectSystemObject || !(isDefaultInput || isDefaultOutput)) {
                return object == hw::kAudioObjectSystemObject || findDevice(machine, object) ? STATUS_UNKNOWN_PROPERTY
                                                                                             : STATUS_BAD_OBJECT;
            }
            if (!data || dataSize != ID_SIZE) return STATUS_BAD_PROPERTY_SIZE;
            const MachineDevice* device = findDevice(machine, newId);
            if (!device) return STATUS_BAD_DEVICE;
            if (isDefaultInput && device->inputBuffers == 0) return STATUS_ILLEGAL_OPERATION;
            current.json[isDefaultInput ? "defaultInput" : "defaultOutput"] = newId;
            changed = true;
            return hw::kAudioHardwareNoError;
        });
    }();
    line["status"] = status;
    log.append(line);
    return status;
}

OSStatus SimulatedAudioSystem::createAggregateDevice(const nlohmann::json& description, AudioObjectID& outDeviceID) {
    const json asked = asPlatformStrings(description);
    const bool isPrivate = member(asked, "private") == true;
    const OSStatus status = [&] {
        std::lock_guard lock(mutex);
        return changeMachine([&](MachineDocument& current, bool& changed) {
            const Machine& machine = current.machine;
            if (const auto failure = machine.failureFor("AudioHardwareCreateAggregateDevice")) return *failure;
            if (!asked.is_object() || !member(asked, "uid").is_string()) return STATUS_ILLEGAL_OPERATION;
            const std::string uid = asked["uid"];
            const auto hasUid = [&uid](const MachineDevice& device) { return device.uid.value == uid; };
            if (std::any_of(machine.devices.begin(), machine.devices.end(), hasUid) ||
                std::any_of(privateDevices.begin(), privateDevices.end(),
                            [&hasUid](const PrivateDevice& local) { return hasUid(local.device); })) {
                return STATUS_ILLEGAL_OPERATION;
            }
            const AudioObjectID id = nextFreeId(machine);
            if (id == hw::kAudioObjectUnknown) return STATUS_ILLEGAL_OPERATION;

            json subDevices = json::array();
            std::uint64_t inputBuffers = 0;
            for (const json& sub : member(asked, "subdevices")) {
                if (!sub.is_object() || !member(sub, "uid").is_string()) continue;
                const std::string subUid = sub["uid"];
                const auto found = std::find_if(machine.devices.begin(), machine.devices.end(),
                                                [&subUid](const MachineDevice& device) { return device.uid.value == subUid; });
                if (found == machine.devices.end()) continue;
                subDevices.push_back(found->id);
                inputBuffers += found->inputBuffers;
            }
            std::vector<std::string> tapUids;
            for (const json& tap : member(asked, "taps")) {
                if (tap.is_object() && member(tap, "uid").is_string()) tapUids.push_back(tap["uid"]);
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
                json single = {{"devices", json::array({device})}};
                readMachine(single, parsed);
                privateDevices.push_back({parsed.devices.front(), std::move(tapUids)});
            } else {
                if (!current.json.contains("devices")) current.json["devices"] = json::array();
                current.json["devices"].push_back(std::move(device));
                changed = true;
            }
            outDeviceID = id;
            return hw::kAudioHardwareNoError;
        });
    }();
    log.append({{"op", "AudioHardwareCreateAggregateDevice"},
                {"description", json(description)},
                {"status", status},
                {"id", status == hw::kAudioHardwareNoError ? outDeviceID : 0}});
    return status;
}

OSStatus SimulatedAudioSystem::destroyAggregateDevice(AudioObjectID deviceID) {
    const OSStatus status = [&] {
        std::lock_guard lock(mutex);
        return changeMachine([&](MachineDocument& current, bool& changed) {
            const Machine& machine = current.machine;
            if (const auto failure = machine.failureFor("AudioHardwareDestroyAggregateDevice")) return *failure;
            const auto local = std::find_if(privateDevices.begin(), privateDevices.end(),
                                            [deviceID](const PrivateDevice& device) { return device.device.id == deviceID; });
            if (local != privateDevices.end()) {
                privateDevices.erase(local);
                return hw::kAudioHardwareNoError;
            }
            const MachineDevice* device = machine.findDevice(deviceID);
            if (!device) return STATUS_BAD_OBJECT;
            if (!device->isAggregate) return STATUS_ILLEGAL_OPERATION;
            json& devices = current.json["devices"];
            devices.erase(devices.begin() + (device - machine.devices.data()));
            // The system picks another input when its default goes, as the platform does.
            if (machine.defaultInput == deviceID) {
                AudioObjectID replacement = hw::kAudioObjectUnknown;
                for (const MachineDevice& other : machine.devices) {
                    if (other.id != deviceID && other.inputBuffers > 0) {
                        replacement = other.id;
                        break;
                    }
                }
                current.json["defaultInput"] = replacement;
            }
            if (machine.defaultOutput == deviceID) current.json["defaultOutput"] = hw::kAudioObjectUnknown;
            changed = true;
            return hw::kAudioHardwareNoError;
        });
    }();
    log.append({{"op", "AudioHardwareDestroyAggregateDevice"}, {"id", deviceID}, {"status", status}});
    return status;
}

OSStatus SimulatedAudioSystem::createProcessTap(const hw::CATapDescription& description, AudioObjectID& outTapID) {
    const OSStatus status = [&] {
        std::lock_guard lock(mutex);
        const Machine* machine = machineNow();
        if (!machine) return STATUS_STOPPED;
        if (const auto failure = machine->failureFor("AudioHardwareCreateProcessTap")) return *failure;
        if (!machine->processTaps) return STATUS_ILLEGAL_OPERATION;
        const AudioObjectID id = nextFreeId(*machine);
        if (id == hw::kAudioObjectUnknown) return STATUS_ILLEGAL_OPERATION;
        taps.push_back({id, description});
        outTapID = id;
        return hw::kAudioHardwareNoError;
    }();
    const hw::CATapDescription::Platform& tap = description.platform();
    log.append({{"op", "AudioHardwareCreateProcessTap"},
                {"tap",
                 {{"name", tap.name},
                  {"private", tap.isPrivate},
                  {"muteBehavior", tap.muteBehavior},
                  {"exclude", tap.excludedProcesses}}},
                {"status", status},
                {"id", status == hw::kAudioHardwareNoError ? outTapID : 0}});
    return status;
}

OSStatus SimulatedAudioSystem::createIOProc(hw::AudioDeviceIOProcID& outIOProcID, AudioObjectID deviceID,
                                            const hw::DispatchQueue& queue, hw::AudioDeviceIOBlock block) {
    const OSStatus status = [&] {
        std::lock_guard lock(mutex);
        const Machine* machine = machineNow();
        if (!machine) return STATUS_STOPPED;
        // Status 0 here stands for a platform that reports success but hands back no procedure.
        if (const auto failure = machine->failureFor("AudioDeviceCreateIOProcIDWithBlock")) return *failure;
        if (!findDevice(*machine, deviceID)) return STATUS_BAD_DEVICE;
        ioProcs.push_back(std::make_unique<hw::IOProc>(hw::IOProc{deviceID, queue, std::move(block)}));
        outIOProcID = ioProcs.back().get();
        return hw::kAudioHardwareNoError;
    }();
    log.append({{"op", "AudioDeviceCreateIOProcIDWithBlock"}, {"device", deviceID}, {"queue", queue.label()}, {"status", status}});
    return status;
}

OSStatus SimulatedAudioSystem::startDevice(AudioObjectID deviceID, hw::AudioDeviceIOProcID procID) {
    const OSStatus status = [&] {
        std::lock_guard lock(mutex);
        const Machine* machine = machineNow();
        if (!machine) return STATUS_STOPPED;
        if (const auto failure = machine->failureFor("AudioDeviceStart")) return *failure;
        if (!findDevice(*machine, deviceID)) return STATUS_BAD_DEVICE;
        if (procID == nullptr) return hw::kAudioHardwareNoError;  // the hardware runs, no procedure is called
        const auto proc = std::find_if(ioProcs.begin(), ioProcs.end(),
                                       [procID](const auto& registered) { return registered.get() == procID; });
        if (proc == ioProcs.end() || (*proc)->device != deviceID) return STATUS_ILLEGAL_OPERATION;
        const auto local = std::find_if(privateDevices.begin(), privateDevices.end(),
                                        [deviceID](const PrivateDevice& device) { return device.device.id == deviceID; });
        if (local == privateDevices.end()) return hw::kAudioHardwareNoError;  // no tap on it: nothing to deliver
        for (const std::string& tapUid : local->tapUids) {
            for (const Tap& tap : taps) {
                if (tap.description.UUIDString() != tapUid) continue;
                TapDeliveryPlan plan{machine->tap, [this] { return tapSettingsNow(); }, {}, (*proc)->queue, (*proc)->block};
                const std::vector<AudioObjectID>& excluded = tap.description.platform().excludedProcesses;
                for (const MachineProcess& process : machine->processes) {
                    const bool isExcluded = process.object != hw::kAudioObjectUnknown &&
                                            std::find(excluded.begin(), excluded.end(), process.object) != excluded.end();
                    if (!isExcluded && process.toneHz) plan.tones.push_back({*process.toneHz, process.amplitude});
                }
                lastTapSettings = machine->tap;
                startTapDelivery(std::move(plan));
            }
        }
        return hw::kAudioHardwareNoError;
    }();
    log.append({{"op", "AudioDeviceStart"}, {"device", deviceID}, {"status", status}});
    return status;
}

bool SimulatedAudioSystem::processTapsAvailable() {
    std::lock_guard lock(mutex);
    const Machine* machine = machineNow();
    return !machine || machine->processTaps;
}

}  // namespace zentavo::sim

namespace zentavo::hw {

using sim::SimulatedAudioSystem;

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                        std::uint32_t qualifierSize, const void* qualifier, std::uint32_t& dataSize) {
    return SimulatedAudioSystem::instance().getPropertyDataSize(object, address, qualifierSize, qualifier, dataSize);
}

OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                    std::uint32_t qualifierSize, const void* qualifier, std::uint32_t& dataSize,
                                    void* data) {
    return SimulatedAudioSystem::instance().getPropertyData(object, address, qualifierSize, qualifier, dataSize, data);
}

OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                    std::uint32_t& dataSize, std::optional<std::string>& value) {
    return SimulatedAudioSystem::instance().getStringProperty(object, address, dataSize, value);
}

OSStatus AudioObjectSetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                    std::uint32_t qualifierSize, const void* qualifier, std::uint32_t dataSize,
                                    const void* data) {
    return SimulatedAudioSystem::instance().setPropertyData(object, address, qualifierSize, qualifier, dataSize, data);
}

OSStatus AudioHardwareCreateAggregateDevice(const nlohmann::json& description, AudioObjectID& outDeviceID) {
    return SimulatedAudioSystem::instance().createAggregateDevice(description, outDeviceID);
}

OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID deviceID) {
    return SimulatedAudioSystem::instance().destroyAggregateDevice(deviceID);
}

OSStatus AudioHardwareCreateProcessTap(const CATapDescription& description, AudioObjectID& outTapID) {
    return SimulatedAudioSystem::instance().createProcessTap(description, outTapID);
}

OSStatus AudioDeviceCreateIOProcIDWithBlock(AudioDeviceIOProcID& outIOProcID, AudioObjectID deviceID,
                                            const DispatchQueue& queue, AudioDeviceIOBlock block) {
    return SimulatedAudioSystem::instance().createIOProc(outIOProcID, deviceID, queue, std::move(block));
}

OSStatus AudioDeviceStart(AudioObjectID deviceID, AudioDeviceIOProcID procID) {
    return SimulatedAudioSystem::instance().startDevice(deviceID, procID);
}

bool processTapsAvailable() { return SimulatedAudioSystem::instance().processTapsAvailable(); }

}  // namespace zentavo::hw
