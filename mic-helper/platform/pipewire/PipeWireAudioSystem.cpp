#include "PipeWireAudioSystem.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <set>

#include "PipeWireConnection.h"
#include "PipeWireTap.h"
#include "PipeWireVirtualSource.h"
#include "PropertyServer.h"
#include "Statuses.h"
#include "TapDescription.h"

namespace zentavo::pipewire {

using hw::AudioObjectID;
using hw::OSStatus;
using json = nlohmann::json;

namespace {

// Ids of this process's own objects: far above any the server hands out, which count up from 0.
constexpr AudioObjectID LOCAL_ID_BASE = 0x7F000000;
constexpr char DEFAULT_CONFIGURED_SOURCE_KEY[] = "default.configured.audio.source";
constexpr char DEFAULT_CONFIGURED_SINK_KEY[] = "default.configured.audio.sink";
constexpr char DEFAULT_SOURCE_KEY[] = "default.audio.source";
constexpr char DEFAULT_SINK_KEY[] = "default.audio.sink";
constexpr std::uint32_t LINEAR_PCM = hw::fourCC("lpcm");
constexpr std::uint32_t FLOAT_PACKED = 9;  // kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked
constexpr OSStatus STATUS_UNSUPPORTED_OPERATION = static_cast<OSStatus>(hw::fourCC("unop"));

const json& member(const json& object, const char* key) {
    static const json absent;
    if (!object.is_object()) return absent;
    const auto found = object.find(key);
    return found == object.end() ? absent : *found;
}

// Names reach the server as the platform's strings would: bytes that are not UTF-8 replaced.
json asPlatformStrings(const nlohmann::json& description) {
    return json::parse(description.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

hw::AudioStreamBasicDescription monoFloatFormat(double rate) {
    hw::AudioStreamBasicDescription format{};
    format.mSampleRate = rate;
    format.mFormatID = LINEAR_PCM;
    format.mFormatFlags = FLOAT_PACKED;
    format.mBytesPerPacket = 4;
    format.mFramesPerPacket = 1;
    format.mBytesPerFrame = 4;
    format.mChannelsPerFrame = 1;
    format.mBitsPerChannel = 32;
    return format;
}

void reportLine(const std::string& text) {
    const std::string line = "zentavo audio: " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

const platform::ModelDevice* deviceWithUid(const platform::ModelLayers& models, const std::string& uid) {
    for (const platform::DeviceModel* model : {&models.system, &models.local}) {
        for (const platform::ModelDevice& device : model->devices) {
            if (device.uid.value == uid) return &device;
        }
    }
    return nullptr;
}

// The clients a tap description excludes, and the processes they belong to.
void excludedBy(const Graph& graph, const hw::CATapDescription::Platform& description, std::set<std::uint32_t>& clients,
                std::set<std::int32_t>& pids) {
    for (const AudioObjectID client : description.excludedProcesses) {
        clients.insert(client);
        if (const GraphObject* owner = graph.find(client)) {
            if (const std::optional<std::uint64_t> pid = owner->number(PW_KEY_APP_PROCESS_ID); pid && *pid <= INT32_MAX) {
                pids.insert(static_cast<std::int32_t>(*pid));
            }
        }
    }
}

}  // namespace

PipeWireAudioSystem::PipeWireAudioSystem() : lastLocalId(LOCAL_ID_BASE) {}

PipeWireAudioSystem::~PipeWireAudioSystem() = default;

std::unique_ptr<platform::AudioSystem> makePipeWireAudioSystem() { return std::make_unique<PipeWireAudioSystem>(); }

Connection* PipeWireAudioSystem::connection() {
    if (!connectTried) {
        connectTried = true;
        std::string problem;
        server = Connection::open(problem);
        if (!server) {
            reportLine("cannot reach the PipeWire server " + Connection::serverName() + ": " + problem);
        } else {
            server->graph().setOnChange([this] { graphChangedNow(); });
        }
    }
    return server.get();
}

platform::ModelLayers PipeWireAudioSystem::layers(Connection& connection) {
    if (graphChanged) {
        graphModel = connection.graph().deviceModel();
        graphChanged = false;
    }
    return {graphModel, local};
}

AudioObjectID PipeWireAudioSystem::nextLocalId() { return ++lastLocalId; }

void PipeWireAudioSystem::graphChangedNow() {
    graphChanged = true;
    if (!listeners.empty()) announceProcesses();
    for (const auto& [tapId, tap] : runningTaps) tap->follow();
}

std::map<std::int32_t, std::uint32_t> PipeWireAudioSystem::processClients() const {
    std::map<std::int32_t, std::uint32_t> clients;
    for (const GraphObject* client : server->graph().ofType("Client")) {
        const std::optional<std::uint64_t> pid = client->number(PW_KEY_APP_PROCESS_ID);
        if (pid && *pid <= INT32_MAX) clients.emplace(static_cast<std::int32_t>(*pid), client->id);
    }
    return clients;
}

void PipeWireAudioSystem::announceProcesses() {
    if (!serving || announcing) {
        announcePending = true;
        return;
    }
    announcing = true;
    do {
        announcePending = false;
        std::map<std::int32_t, std::uint32_t> now = processClients();
        if (now == announcedClients) continue;
        announcedClients = std::move(now);
        listeners.notify(hw::kAudioObjectSystemObject, hw::kAudioHardwarePropertyProcessObjectList);
    } while (announcePending);
    announcing = false;
}

OSStatus PipeWireAudioSystem::getPropertyDataSize(AudioObjectID object, const hw::AudioObjectPropertyAddress& address,
                                                  std::uint32_t qualifierSize, const void* qualifier,
                                                  std::uint32_t& dataSize) {
    Connection* connection = this->connection();
    if (!connection) return platform::STATUS_STOPPED;
    return platform::propertyDataSize(layers(*connection), object, address, qualifierSize, qualifier, dataSize);
}

OSStatus PipeWireAudioSystem::getPropertyData(AudioObjectID object, const hw::AudioObjectPropertyAddress& address,
                                              std::uint32_t qualifierSize, const void* qualifier,
                                              std::uint32_t& dataSize, void* data) {
    Connection* connection = this->connection();
    if (!connection) return platform::STATUS_STOPPED;
    return platform::propertyData(layers(*connection), object, address, qualifierSize, qualifier, dataSize, data);
}

OSStatus PipeWireAudioSystem::getStringProperty(AudioObjectID object, const hw::AudioObjectPropertyAddress& address,
                                                std::uint32_t& dataSize, std::optional<std::string>& value) {
    Connection* connection = this->connection();
    if (!connection) return platform::STATUS_STOPPED;
    return platform::stringProperty(layers(*connection), object, address, dataSize, value);
}

OSStatus PipeWireAudioSystem::setPropertyData(AudioObjectID object, const hw::AudioObjectPropertyAddress& address,
                                              std::uint32_t, const void*, std::uint32_t dataSize, const void* data) {
    Connection* connection = this->connection();
    if (!connection) return platform::STATUS_STOPPED;
    platform::DefaultDeviceChange change;
    const platform::ModelLayers models = layers(*connection);
    if (const OSStatus refused = platform::checkDefaultDeviceChange(models, object, address, dataSize, data, change);
        refused != hw::kAudioHardwareNoError) {
        return refused;
    }
    const platform::ModelDevice* device = models.findDevice(change.device);
    if (!device || !device->uid.value || models.local.findDevice(change.device)) return platform::STATUS_BAD_DEVICE;
    pw_metadata* metadata = connection->graph().defaultMetadata();
    if (!metadata) return STATUS_UNSUPPORTED_OPERATION;  // no session manager keeps defaults
    // What `wpctl set-default` writes: the session manager then makes it the default.
    const std::string uid = *device->uid.value;
    const std::string value = json{{"name", uid}}.dump(-1, ' ', false, json::error_handler_t::replace);
    pw_metadata_set_property(metadata, PW_ID_CORE, change.isInput ? DEFAULT_CONFIGURED_SOURCE_KEY : DEFAULT_CONFIGURED_SINK_KEY,
                             "Spa:String:JSON", value.c_str());
    if (!connection->roundTrip()) return platform::STATUS_STOPPED;
    // A later read in this process (or a host's next command) sees the new default once the
    // session manager has taken it; it usually does within milliseconds.
    const char* effectiveKey = change.isInput ? DEFAULT_SOURCE_KEY : DEFAULT_SINK_KEY;
    connection->runUntil(
        [&] {
            const std::optional<std::string> now = connection->graph().defaultEntry(effectiveKey);
            const json parsed = now ? json::parse(*now, nullptr, false) : json();
            return member(parsed, "name") == uid;
        },
        CHANGE_TIMEOUT);
    return hw::kAudioHardwareNoError;
}

OSStatus PipeWireAudioSystem::createAggregateDevice(const nlohmann::json& description, AudioObjectID& outDeviceID) {
    Connection* connection = this->connection();
    if (!connection) return platform::STATUS_STOPPED;
    const json asked = asPlatformStrings(description);
    if (!member(asked, "uid").is_string()) return platform::STATUS_ILLEGAL_OPERATION;
    const std::string uid = asked["uid"];
    const json& master = member(asked, "master");
    const json& name = member(asked, "name");

    if (member(asked, "private") != true) {
        // One creation at a time across processes, each seeing what the one before it made.
        const CreationLock lock = CreationLock::take();
        if (!connection->roundTrip()) return platform::STATUS_STOPPED;
        if (deviceWithUid(layers(*connection), uid)) return platform::STATUS_ILLEGAL_OPERATION;
        std::string carried = master.is_string() ? master.get<std::string>() : "";
        if (!master.is_string() && member(asked, "subdevices").is_array() && !asked["subdevices"].empty() &&
            member(asked["subdevices"][0], "uid").is_string()) {
            carried = asked["subdevices"][0]["uid"];
        }
        const OSStatus status = createVirtualSource(*connection, {uid, name.is_string() ? name.get<std::string>() : uid, carried},
                                                    outDeviceID);
        graphChanged = true;
        return status;
    }

    // A private aggregate exists only inside this process: it carries taps for a capture.
    const platform::ModelLayers models = layers(*connection);
    if (deviceWithUid(models, uid)) return platform::STATUS_ILLEGAL_OPERATION;
    platform::ModelDevice device;
    device.id = nextLocalId();
    device.uid = platform::ModelText::of(uid);
    if (name.is_string()) device.name = platform::ModelText::of(name.get<std::string>());
    else device.name.readable = true;
    device.isAggregate = true;
    if (master.is_string()) device.mainSubDevice = platform::ModelText::of(master.get<std::string>());
    else device.mainSubDevice.readable = true;
    for (const json& sub : member(asked, "subdevices")) {
        if (!member(sub, "uid").is_string()) continue;
        if (const platform::ModelDevice* found = deviceWithUid(models, sub["uid"].get<std::string>())) {
            device.subDevices.push_back(found->id);
        }
    }
    std::vector<std::string> tapUids;
    for (const json& tap : member(asked, "taps")) {
        if (member(tap, "uid").is_string()) tapUids.push_back(tap["uid"]);
    }
    // Its only input stream is the tap's: the devices it names give it their clock, not their
    // inputs (the capture filter is linked to playback streams alone).
    device.inputBuffers = tapUids.empty() ? 0 : 1;
    outDeviceID = device.id;
    privateDeviceTaps[device.id] = std::move(tapUids);
    local.devices.push_back(std::move(device));
    local.index();
    return hw::kAudioHardwareNoError;
}

OSStatus PipeWireAudioSystem::destroyAggregateDevice(AudioObjectID deviceID) {
    Connection* connection = this->connection();
    if (!connection) return platform::STATUS_STOPPED;
    if (local.eraseDevice(deviceID)) {
        privateDeviceTaps.erase(deviceID);
        return hw::kAudioHardwareNoError;
    }
    const OSStatus status = destroyVirtualSource(*connection, deviceID);
    graphChanged = true;
    return status;
}

OSStatus PipeWireAudioSystem::createProcessTap(const hw::CATapDescription& description, AudioObjectID& outTapID) {
    Connection* connection = this->connection();
    if (!connection) return platform::STATUS_STOPPED;
    const AudioObjectID id = nextLocalId();
    local.taps.push_back({id, monoFloatFormat(TAP_RATE)});
    tapDescriptions.emplace(id, description.platform());
    outTapID = id;
    return hw::kAudioHardwareNoError;
}

OSStatus PipeWireAudioSystem::destroyProcessTap(AudioObjectID tapID) {
    Connection* connection = this->connection();
    if (!connection) return platform::STATUS_STOPPED;
    if (!tapDescriptions.erase(tapID)) return platform::STATUS_BAD_OBJECT;
    std::erase_if(local.taps, [tapID](const platform::ModelTap& tap) { return tap.id == tapID; });
    local.index();
    // Out of the running list first: ending waits for the server, whose events make the taps
    // still running follow the graph.
    std::vector<std::unique_ptr<ProcessTap>> ending;
    for (auto running = runningTaps.begin(); running != runningTaps.end();) {
        if (running->first != tapID) {
            ++running;
            continue;
        }
        ending.push_back(std::move(running->second));
        running = runningTaps.erase(running);
    }
    for (const std::unique_ptr<ProcessTap>& tap : ending) tap->end();
    return hw::kAudioHardwareNoError;
}

OSStatus PipeWireAudioSystem::createIOProc(hw::AudioDeviceIOProcID& outIOProcID, AudioObjectID deviceID,
                                           const hw::DispatchQueue& queue, hw::AudioDeviceIOBlock block) {
    Connection* connection = this->connection();
    if (!connection) return platform::STATUS_STOPPED;
    if (!layers(*connection).findDevice(deviceID)) return platform::STATUS_BAD_DEVICE;
    ioProcs.push_back(std::make_unique<hw::IOProc>(hw::IOProc{deviceID, queue, std::move(block), {}}));
    outIOProcID = ioProcs.back().get();
    return hw::kAudioHardwareNoError;
}

OSStatus PipeWireAudioSystem::startDevice(AudioObjectID deviceID, hw::AudioDeviceIOProcID procID) {
    Connection* connection = this->connection();
    if (!connection) return platform::STATUS_STOPPED;
    if (!layers(*connection).findDevice(deviceID)) return platform::STATUS_BAD_DEVICE;
    if (procID == nullptr) return hw::kAudioHardwareNoError;
    const auto proc = std::find_if(ioProcs.begin(), ioProcs.end(),
                                   [procID](const auto& registered) { return registered.get() == procID; });
    if (proc == ioProcs.end() || (*proc)->device != deviceID) return platform::STATUS_ILLEGAL_OPERATION;
    const auto carried = privateDeviceTaps.find(deviceID);
    if (carried == privateDeviceTaps.end()) return hw::kAudioHardwareNoError;  // no tap on it: nothing to deliver
    for (const std::string& tapUid : carried->second) {
        for (const auto& [tapId, description] : tapDescriptions) {
            if (description.uuid != tapUid) continue;
            TapPlan plan{{}, {}, description.muteBehavior != hw::CATapUnmuted, **proc};
            excludedBy(connection->graph(), description, plan.excludedClients, plan.excludedPids);
            auto running = std::make_unique<ProcessTap>(*connection, std::move(plan));
            if (const OSStatus status = running->start(); status != hw::kAudioHardwareNoError) return status;
            runningTaps.emplace_back(tapId, std::move(running));
        }
    }
    return hw::kAudioHardwareNoError;
}

OSStatus PipeWireAudioSystem::setInputStreamUsage(AudioObjectID deviceID, hw::AudioDeviceIOProcID procID,
                                                 const std::vector<bool>& streamIsOn) {
    Connection* connection = this->connection();
    if (!connection) return platform::STATUS_STOPPED;
    const platform::ModelDevice* device = layers(*connection).findDevice(deviceID);
    if (!device) return platform::STATUS_BAD_OBJECT;
    const auto proc = std::find_if(ioProcs.begin(), ioProcs.end(),
                                   [procID](const auto& registered) { return registered.get() == procID; });
    if (proc == ioProcs.end() || (*proc)->device != deviceID) return platform::STATUS_ILLEGAL_OPERATION;
    if (streamIsOn.size() != device->inputBuffers) return platform::STATUS_BAD_PROPERTY_SIZE;
    (*proc)->inputStreamsOn = streamIsOn;
    return hw::kAudioHardwareNoError;
}

OSStatus PipeWireAudioSystem::setTapDescription(AudioObjectID tapID, const hw::CATapDescription& description) {
    Connection* connection = this->connection();
    if (!connection) return platform::STATUS_STOPPED;
    const auto tap = tapDescriptions.find(tapID);
    if (tap == tapDescriptions.end()) return platform::STATUS_BAD_OBJECT;
    // A description names its tap: another tap's cannot be given to this one.
    if (description.UUIDString() != tap->second.uuid) return platform::STATUS_ILLEGAL_OPERATION;
    tap->second = description.platform();
    for (const auto& [tapId, running] : runningTaps) {
        if (tapId != tapID) continue;
        std::set<std::uint32_t> clients;
        std::set<std::int32_t> pids;
        excludedBy(connection->graph(), tap->second, clients, pids);
        running->exclude(std::move(clients), std::move(pids));
    }
    return hw::kAudioHardwareNoError;
}

OSStatus PipeWireAudioSystem::addPropertyListener(AudioObjectID object, const hw::AudioObjectPropertyAddress& address,
                                                  hw::AudioObjectPropertyListenerBlock listener) {
    Connection* connection = this->connection();
    if (!connection) return platform::STATUS_STOPPED;
    if (listeners.empty()) announcedClients = processClients();
    return listeners.add(object, address, std::move(listener));
}

OSStatus PipeWireAudioSystem::runMainLoop(std::chrono::seconds interval, const std::function<void()>& onFire,
                                          const std::function<void()>& onStop) {
    Connection* connection = this->connection();
    if (!connection) return platform::STATUS_STOPPED;
    serving = true;
    if (announcePending) announceProcesses();
    connection->runWithTimer(interval, onFire, onStop);
    serving = false;
    reportLine("lost the PipeWire server " + Connection::serverName() + ": " + connection->lostReason());
    return platform::STATUS_STOPPED;
}

}  // namespace zentavo::pipewire
