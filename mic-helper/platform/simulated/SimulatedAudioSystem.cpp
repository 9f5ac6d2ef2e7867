#include "SimulatedAudioSystem.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "CallLog.h"
#include "TapDelivery.h"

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
using ordered_json = nlohmann::ordered_json;

namespace {

constexpr double DEFAULT_TAP_RATE = 48000.0;
constexpr std::uint32_t DEFAULT_TAP_CHANNELS = 1;
constexpr std::uint32_t DEFAULT_FRAMES_PER_BUFFER = 480;
constexpr double DEFAULT_TONE_AMPLITUDE = 0.5;
constexpr std::uint32_t ID_SIZE = sizeof(AudioObjectID);
constexpr std::uint32_t BUFFER_LIST_HEADER_SIZE = offsetof(hw::AudioBufferList, mBuffers);

const json& member(const json& object, const char* key) {
    static const json absent;
    const auto found = object.find(key);
    return found == object.end() ? absent : *found;
}

AudioObjectID idOf(const json& value) { return value.is_number_unsigned() ? value.get<AudioObjectID>() : 0; }

// The failure status the machine file asks `operation` to return, if any.
std::optional<OSStatus> configuredFailure(const json& machine, const std::string& operation) {
    const json& failures = member(machine, "failures");
    if (!failures.is_object() || !failures.contains(operation)) return std::nullopt;
    return failures[operation].get<OSStatus>();
}

ordered_json addressLog(const char* op, AudioObjectID object, const AudioObjectPropertyAddress& address,
                        std::uint32_t qualifierSize, const void* qualifier) {
    ordered_json line = {{"op", op},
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

}  // namespace

struct SimulatedAudioSystem::Tap {
    AudioObjectID id = 0;
    hw::CATapDescription description;
    hw::AudioStreamBasicDescription format{};
    double actualRate = DEFAULT_TAP_RATE;
    std::uint32_t framesPerBuffer = DEFAULT_FRAMES_PER_BUFFER;
};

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

OSStatus SimulatedAudioSystem::withMachine(const std::function<OSStatus(json&, bool&)>& work) {
    std::lock_guard lock(mutex);
    const MachinePath where = resolveMachinePath();
    OSStatus status = STATUS_STOPPED;
    const std::string problem = sim::withMachine(where, [&](json& machine) {
        bool changed = false;
        status = work(machine, changed);
        return changed;
    });
    if (!problem.empty()) {
        if (!problemReported) {
            const std::string line = "zentavo audio simulator: " + where.path + ": " + problem + "\n";
            std::fwrite(line.data(), 1, line.size(), stderr);
            problemReported = true;
        }
        return STATUS_STOPPED;
    }
    return status;
}

const json* SimulatedAudioSystem::findDevice(const json& machine, AudioObjectID id) const {
    for (const json& device : member(machine, "devices")) {
        if (idOf(device["id"]) == id) return &device;
    }
    for (const json& device : privateDevices) {
        if (idOf(device["id"]) == id) return &device;
    }
    return nullptr;
}

AudioObjectID SimulatedAudioSystem::nextFreeId(const json& machine) const {
    AudioObjectID largest = hw::kAudioObjectSystemObject;
    for (const json& device : member(machine, "devices")) largest = std::max(largest, idOf(device["id"]));
    for (const json& process : member(machine, "processes")) largest = std::max(largest, idOf(member(process, "object")));
    for (const json& device : privateDevices) largest = std::max(largest, idOf(device["id"]));
    for (const auto& tap : taps) largest = std::max(largest, tap->id);
    return largest == UINT32_MAX ? hw::kAudioObjectUnknown : largest + 1;
}

OSStatus SimulatedAudioSystem::lookupProperty(const json& machine, AudioObjectID object,
                                              const AudioObjectPropertyAddress& address, std::uint32_t qualifierSize,
                                              const void* qualifier, PropertyValue& value) const {
    const hw::PropertyCode selector = address.mSelector;
    if (object == hw::kAudioObjectSystemObject) {
        if (selector == hw::kAudioHardwarePropertyDevices) {
            std::vector<AudioObjectID> ids;
            for (const json& device : member(machine, "devices")) ids.push_back(idOf(device["id"]));
            for (const json& device : privateDevices) ids.push_back(idOf(device["id"]));
            value = PropertyValue::ofIds(std::move(ids));
        } else if (selector == hw::kAudioHardwarePropertyDefaultInputDevice) {
            value = PropertyValue::ofId(idOf(member(machine, "defaultInput")));
        } else if (selector == hw::kAudioHardwarePropertyDefaultOutputDevice) {
            value = PropertyValue::ofId(idOf(member(machine, "defaultOutput")));
        } else if (selector == hw::kAudioHardwarePropertyTranslatePIDToProcessObject) {
            if (!qualifier || qualifierSize != sizeof(std::int32_t)) return STATUS_BAD_PROPERTY_SIZE;
            std::int32_t pid = 0;
            std::memcpy(&pid, qualifier, sizeof pid);
            AudioObjectID processObject = hw::kAudioObjectUnknown;
            for (const json& process : member(machine, "processes")) {
                if (process["pid"].get<std::int32_t>() == pid) {
                    processObject = idOf(member(process, "object"));
                    break;
                }
            }
            value = PropertyValue::ofId(processObject);
        } else {
            return STATUS_UNKNOWN_PROPERTY;
        }
        return hw::kAudioHardwareNoError;
    }

    if (const json* device = findDevice(machine, object)) {
        const json& aggregate = member(*device, "aggregate");
        // A member that is missing cannot be read; one that is null reads as a null reference.
        const auto text = [&value](const json& holder, const char* key) {
            if (!holder.is_object() || !holder.contains(key)) return STATUS_UNKNOWN_PROPERTY;
            const json& field = holder[key];
            value = PropertyValue::ofText(field.is_string() ? std::optional(field.get<std::string>()) : std::nullopt);
            return hw::kAudioHardwareNoError;
        };
        if (selector == hw::kAudioDevicePropertyDeviceUID) return text(*device, "uid");
        if (selector == hw::kAudioObjectPropertyName) return text(*device, "name");
        if (selector == hw::kAudioAggregateDevicePropertyMainSubDevice) return text(aggregate, "mainSubDevice");
        if (selector == hw::kAudioDevicePropertyStreamConfiguration) {
            value = {PropertyValue::Kind::BufferList, {}, {}, 0, {}};
            if (address.mScope == hw::kAudioObjectPropertyScopeInput) {
                value.bufferCount = member(*device, "inputBuffers").is_number_unsigned()
                                        ? (*device)["inputBuffers"].get<std::uint32_t>()
                                        : 0;
            }
            return hw::kAudioHardwareNoError;
        }
        if (selector == hw::kAudioAggregateDevicePropertyActiveSubDeviceList && aggregate.is_object()) {
            std::vector<AudioObjectID> ids;
            for (const json& id : member(aggregate, "subDevices")) ids.push_back(idOf(id));
            value = PropertyValue::ofIds(std::move(ids));
            return hw::kAudioHardwareNoError;
        }
        return STATUS_UNKNOWN_PROPERTY;
    }

    for (const auto& tap : taps) {
        if (tap->id != object) continue;
        if (selector != hw::kAudioTapPropertyFormat) return STATUS_UNKNOWN_PROPERTY;
        value = {PropertyValue::Kind::StreamFormat, {}, {}, 0, tap->format};
        return hw::kAudioHardwareNoError;
    }
    for (const json& process : member(machine, "processes")) {
        if (idOf(member(process, "object")) == object) return STATUS_UNKNOWN_PROPERTY;
    }
    return STATUS_BAD_OBJECT;
}

OSStatus SimulatedAudioSystem::getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                   std::uint32_t qualifierSize, const void* qualifier,
                                                   std::uint32_t& dataSize) {
    const OSStatus status = withMachine([&](json& machine, bool&) {
        const std::string operation = "AudioObjectGetPropertyDataSize:" + hw::fourCCText(address.mSelector);
        if (const auto failure = configuredFailure(machine, operation)) return *failure;
        PropertyValue value;
        const OSStatus found = lookupProperty(machine, object, address, qualifierSize, qualifier, value);
        if (found == hw::kAudioHardwareNoError) dataSize = value.byteSize();
        return found;
    });
    ordered_json line = addressLog("AudioObjectGetPropertyDataSize", object, address, qualifierSize, qualifier);
    line["status"] = status;
    line["size"] = dataSize;
    appendCallLog(line);
    return status;
}

OSStatus SimulatedAudioSystem::getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                               std::uint32_t qualifierSize, const void* qualifier,
                                               std::uint32_t& dataSize, void* data) {
    ordered_json line = addressLog("AudioObjectGetPropertyData", object, address, qualifierSize, qualifier);
    line["size"] = dataSize;
    ordered_json logged;
    const OSStatus status = withMachine([&](json& machine, bool&) {
        const std::string operation = "AudioObjectGetPropertyData:" + hw::fourCCText(address.mSelector);
        if (const auto failure = configuredFailure(machine, operation)) return *failure;
        PropertyValue value;
        if (const OSStatus found = lookupProperty(machine, object, address, qualifierSize, qualifier, value);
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
    });
    line["status"] = status;
    if (status == hw::kAudioHardwareNoError) line["value"] = logged;
    appendCallLog(line);
    return status;
}

OSStatus SimulatedAudioSystem::getStringProperty(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                 std::uint32_t& dataSize, std::optional<std::string>& text) {
    ordered_json line = addressLog("AudioObjectGetPropertyData", object, address, 0, nullptr);
    line["size"] = dataSize;
    const OSStatus status = withMachine([&](json& machine, bool&) {
        const std::string operation = "AudioObjectGetPropertyData:" + hw::fourCCText(address.mSelector);
        if (const auto failure = configuredFailure(machine, operation)) return *failure;
        PropertyValue value;
        if (const OSStatus found = lookupProperty(machine, object, address, 0, nullptr, value);
            found != hw::kAudioHardwareNoError) {
            return found;
        }
        if (value.kind != PropertyValue::Kind::String || dataSize < hw::STRING_REFERENCE_SIZE) return STATUS_BAD_PROPERTY_SIZE;
        text = value.text;
        dataSize = hw::STRING_REFERENCE_SIZE;
        return hw::kAudioHardwareNoError;
    });
    line["status"] = status;
    if (status == hw::kAudioHardwareNoError) line["value"] = text ? ordered_json(*text) : ordered_json();
    appendCallLog(line);
    return status;
}

OSStatus SimulatedAudioSystem::setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                               std::uint32_t qualifierSize, const void* qualifier,
                                               std::uint32_t dataSize, const void* data) {
    ordered_json line = addressLog("AudioObjectSetPropertyData", object, address, qualifierSize, qualifier);
    AudioObjectID newId = 0;
    if (data && dataSize == ID_SIZE) {
        std::memcpy(&newId, data, ID_SIZE);
        line["data"] = newId;
    } else {
        line["data"] = nullptr;
    }
    const OSStatus status = withMachine([&](json& machine, bool& changed) {
        if (const auto failure = configuredFailure(machine, "AudioObjectSetPropertyData")) return *failure;
        const bool isDefaultInput = address.mSelector == hw::kAudioHardwarePropertyDefaultInputDevice;
        const bool isDefaultOutput = address.mSelector == hw::kAudioHardwarePropertyDefaultOutputDevice;
        if (object != hw::kAudioObjectSystemObject || !(isDefaultInput || isDefaultOutput)) {
            return object == hw::kAudioObjectSystemObject || findDevice(machine, object) ? STATUS_UNKNOWN_PROPERTY
                                                                                         : STATUS_BAD_OBJECT;
        }
        if (!data || dataSize != ID_SIZE) return STATUS_BAD_PROPERTY_SIZE;
        const json* device = findDevice(machine, newId);
        if (!device) return STATUS_BAD_DEVICE;
        if (isDefaultInput && !(member(*device, "inputBuffers").is_number_unsigned() &&
                                (*device)["inputBuffers"].get<std::uint32_t>() > 0)) {
            return STATUS_ILLEGAL_OPERATION;
        }
        machine[isDefaultInput ? "defaultInput" : "defaultOutput"] = newId;
        changed = true;
        return hw::kAudioHardwareNoError;
    });
    line["status"] = status;
    appendCallLog(line);
    return status;
}

OSStatus SimulatedAudioSystem::createAggregateDevice(const nlohmann::json& description, AudioObjectID& outDeviceID) {
    const OSStatus status = withMachine([&](json& machine, bool& changed) {
        if (const auto failure = configuredFailure(machine, "AudioHardwareCreateAggregateDevice")) return *failure;
        const json asked = asPlatformStrings(description);
        if (!asked.is_object() || !member(asked, "uid").is_string()) return STATUS_ILLEGAL_OPERATION;
        const std::string uid = asked["uid"];
        const auto hasUid = [&uid](const json& device) { return member(device, "uid") == uid; };
        const json& devices = member(machine, "devices");
        if (std::any_of(devices.begin(), devices.end(), hasUid) ||
            std::any_of(privateDevices.begin(), privateDevices.end(), hasUid)) {
            return STATUS_ILLEGAL_OPERATION;
        }
        const AudioObjectID id = nextFreeId(machine);
        if (id == hw::kAudioObjectUnknown) return STATUS_ILLEGAL_OPERATION;

        json subDevices = json::array();
        std::uint64_t inputBuffers = 0;
        for (const json& sub : member(asked, "subdevices")) {
            for (const json& device : devices) {
                if (sub.is_object() && member(device, "uid") == member(sub, "uid")) {
                    subDevices.push_back(device["id"]);
                    inputBuffers += member(device, "inputBuffers").is_number_unsigned() ? device["inputBuffers"].get<std::uint64_t>() : 0;
                    break;
                }
            }
        }
        json tapUids = json::array();
        for (const json& tap : member(asked, "taps")) {
            if (tap.is_object() && member(tap, "uid").is_string()) tapUids.push_back(tap["uid"]);
        }
        if (!tapUids.empty()) inputBuffers += 1;
        const json& master = member(asked, "master");
        json device = {{"id", id},
                       {"uid", uid},
                       {"name", member(asked, "name").is_string() ? asked["name"] : json()},
                       {"inputBuffers", std::min<std::uint64_t>(inputBuffers, 1024)},
                       {"aggregate", {{"mainSubDevice", master.is_string() ? master : json()}, {"subDevices", subDevices}}}};
        if (member(asked, "private") == true) {
            device["taps"] = tapUids;
            privateDevices.push_back(std::move(device));
        } else {
            if (!machine.contains("devices")) machine["devices"] = json::array();
            machine["devices"].push_back(std::move(device));
            changed = true;
        }
        outDeviceID = id;
        return hw::kAudioHardwareNoError;
    });
    appendCallLog({{"op", "AudioHardwareCreateAggregateDevice"},
                   {"description", ordered_json(description)},
                   {"status", status},
                   {"id", status == hw::kAudioHardwareNoError ? outDeviceID : 0}});
    return status;
}

OSStatus SimulatedAudioSystem::destroyAggregateDevice(AudioObjectID deviceID) {
    const OSStatus status = withMachine([&](json& machine, bool& changed) {
        if (const auto failure = configuredFailure(machine, "AudioHardwareDestroyAggregateDevice")) return *failure;
        const auto hasId = [deviceID](const json& device) { return idOf(device["id"]) == deviceID; };
        const auto local = std::find_if(privateDevices.begin(), privateDevices.end(), hasId);
        if (local != privateDevices.end()) {
            privateDevices.erase(local);
            return hw::kAudioHardwareNoError;
        }
        if (!machine.contains("devices")) return STATUS_BAD_OBJECT;
        json& devices = machine["devices"];
        const auto found = std::find_if(devices.begin(), devices.end(), hasId);
        if (found == devices.end()) return STATUS_BAD_OBJECT;
        if (!found->contains("aggregate")) return STATUS_ILLEGAL_OPERATION;
        devices.erase(found);
        // The system picks another input when its default goes, as the platform does.
        if (idOf(member(machine, "defaultInput")) == deviceID) {
            AudioObjectID replacement = hw::kAudioObjectUnknown;
            for (const json& device : devices) {
                if (member(device, "inputBuffers").is_number_unsigned() && device["inputBuffers"].get<std::uint32_t>() > 0) {
                    replacement = idOf(device["id"]);
                    break;
                }
            }
            machine["defaultInput"] = replacement;
        }
        if (idOf(member(machine, "defaultOutput")) == deviceID) machine["defaultOutput"] = hw::kAudioObjectUnknown;
        changed = true;
        return hw::kAudioHardwareNoError;
    });
    appendCallLog({{"op", "AudioHardwareDestroyAggregateDevice"}, {"id", deviceID}, {"status", status}});
    return status;
}

OSStatus SimulatedAudioSystem::createProcessTap(const hw::CATapDescription& description, AudioObjectID& outTapID) {
    const OSStatus status = withMachine([&](json& machine, bool&) {
        if (const auto failure = configuredFailure(machine, "AudioHardwareCreateProcessTap")) return *failure;
        if (member(machine, "processTaps") == false) return STATUS_ILLEGAL_OPERATION;
        const AudioObjectID id = nextFreeId(machine);
        if (id == hw::kAudioObjectUnknown) return STATUS_ILLEGAL_OPERATION;
        const json& config = member(machine, "tap");
        const double rate = config.is_object() ? config.value("rate", DEFAULT_TAP_RATE) : DEFAULT_TAP_RATE;
        const std::uint32_t channels = config.is_object() ? config.value("channels", DEFAULT_TAP_CHANNELS) : DEFAULT_TAP_CHANNELS;
        auto tap = std::make_unique<Tap>(Tap{id, description, {}, rate, DEFAULT_FRAMES_PER_BUFFER});
        tap->format = {rate, hw::fourCC("lpcm"), 9 /* float, packed */, 4 * channels, 1, 4 * channels, channels, 32, 0};
        if (config.is_object()) {
            tap->actualRate = config.value("actualRate", rate);
            tap->framesPerBuffer = config.value("framesPerBuffer", DEFAULT_FRAMES_PER_BUFFER);
        }
        taps.push_back(std::move(tap));
        outTapID = id;
        return hw::kAudioHardwareNoError;
    });
    appendCallLog({{"op", "AudioHardwareCreateProcessTap"},
                   {"tap",
                    {{"name", description.name()},
                     {"private", description.isPrivate()},
                     {"muteBehavior", description.muteBehavior()},
                     {"exclude", description.excludedProcesses()}}},
                   {"status", status},
                   {"id", status == hw::kAudioHardwareNoError ? outTapID : 0}});
    return status;
}

OSStatus SimulatedAudioSystem::createIOProc(hw::AudioDeviceIOProcID& outIOProcID, AudioObjectID deviceID,
                                            const hw::DispatchQueue& queue, hw::AudioDeviceIOBlock block) {
    const OSStatus status = withMachine([&](json& machine, bool&) {
        if (const auto failure = configuredFailure(machine, "AudioDeviceCreateIOProcIDWithBlock")) {
            // Status 0 here stands for a platform that reports success but hands back no procedure.
            return *failure;
        }
        if (!findDevice(machine, deviceID)) return STATUS_BAD_DEVICE;
        ioProcs.push_back(std::make_unique<hw::IOProc>(hw::IOProc{deviceID, queue, std::move(block)}));
        outIOProcID = ioProcs.back().get();
        return hw::kAudioHardwareNoError;
    });
    appendCallLog({{"op", "AudioDeviceCreateIOProcIDWithBlock"}, {"device", deviceID}, {"queue", queue.label()}, {"status", status}});
    return status;
}

OSStatus SimulatedAudioSystem::startDevice(AudioObjectID deviceID, hw::AudioDeviceIOProcID procID) {
    const OSStatus status = withMachine([&](json& machine, bool&) {
        if (const auto failure = configuredFailure(machine, "AudioDeviceStart")) return *failure;
        const json* device = findDevice(machine, deviceID);
        if (!device) return STATUS_BAD_DEVICE;
        if (procID == nullptr) return hw::kAudioHardwareNoError;  // the hardware runs, no procedure is called
        const auto proc = std::find_if(ioProcs.begin(), ioProcs.end(),
                                       [procID](const auto& registered) { return registered.get() == procID; });
        if (proc == ioProcs.end() || (*proc)->device != deviceID) return STATUS_ILLEGAL_OPERATION;
        for (const json& tapUid : member(*device, "taps")) {
            for (const auto& tap : taps) {
                if (tap->description.UUIDString() != tapUid) continue;
                TapDeliveryPlan plan{tap->actualRate, tap->format.mChannelsPerFrame, tap->framesPerBuffer, {},
                                     (*proc)->queue, (*proc)->block};
                const auto& excluded = tap->description.excludedProcesses();
                for (const json& process : member(machine, "processes")) {
                    const AudioObjectID object = idOf(member(process, "object"));
                    const bool isExcluded = object != 0 && std::find(excluded.begin(), excluded.end(), object) != excluded.end();
                    if (isExcluded || !member(process, "tone").is_number()) continue;
                    plan.tones.push_back({process["tone"].get<double>(), process.value("amplitude", DEFAULT_TONE_AMPLITUDE)});
                }
                startTapDelivery(std::move(plan));
            }
        }
        return hw::kAudioHardwareNoError;
    });
    appendCallLog({{"op", "AudioDeviceStart"}, {"device", deviceID}, {"status", status}});
    return status;
}

bool SimulatedAudioSystem::processTapsAvailable() {
    bool available = true;
    withMachine([&available](json& machine, bool&) {
        available = member(machine, "processTaps") != false;
        return hw::kAudioHardwareNoError;
    });
    return available;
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
