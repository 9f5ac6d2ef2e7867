/*
 * Serves the audio hardware interface from a PipeWire server. The first operation that needs the
 * server opens the connection; after that, reads are answered from a device model built from the
 * server's graph, together with the private aggregates, taps and IO procedures kept in this
 * process. Creating a tap or a procedure only records it: startDevice is what sets a ProcessTap
 * running for each tap the device carries. Graph events mark the model stale and make running taps
 * follow, whichever operation is waiting at the time, while listeners are held back until
 * deliverNotifications.
 */
#include "PipeWireAudioSystem.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "PipeWireConnection.h"
#include "PipeWireDeviceModel.h"
#include "PipeWireTap.h"
#include "PipeWireVirtualSource.h"
#include "kit/AggregateRequest.h"
#include "kit/ProblemLine.h"
#include "kit/PropertyServer.h"
#include "kit/Statuses.h"
#include "kit/TapDescription.h"

namespace zentavo::pipewire {

using hw::AudioObjectID;
using hw::OSStatus;
using json = nlohmann::json;

namespace {

// Ids of this process's own objects: far above any the server hands out, which count up from 0.
constexpr AudioObjectID LOCAL_ID_BASE = 0x7F000000;
// The configured keys hold the choice that was asked for and are written here; the other two hold
// the default in effect and are only read, to see when the choice has been taken up.
constexpr char DEFAULT_CONFIGURED_SOURCE_KEY[] = "default.configured.audio.source";
constexpr char DEFAULT_CONFIGURED_SINK_KEY[] = "default.configured.audio.sink";
constexpr char DEFAULT_SOURCE_KEY[] = "default.audio.source";
constexpr char DEFAULT_SINK_KEY[] = "default.audio.sink";
constexpr OSStatus STATUS_UNSUPPORTED_OPERATION = static_cast<OSStatus>(hw::fourCC("unop"));

void reportLine(const std::string& text) { platform::writeProblemLine("zentavo audio: ", text); }

// Finds a device by UID, the server's devices before this process's own. A device without a UID
// never matches; null when there is none.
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
    // The excluded process objects are ids of clients in the graph. An id goes into `clients` even
    // when the graph does not hold that client; its pid is added only when the client is there and
    // states one.
    for (const AudioObjectID client : description.excludedProcesses) {
        clients.insert(client);
        if (const GraphObject* owner = graph.find(client)) {
            // A pid above INT32_MAX is passed over, since the cast below could not hold it.
            if (const std::optional<std::uint64_t> pid = owner->number(PW_KEY_APP_PROCESS_ID); pid && *pid <= INT32_MAX) {
                pids.insert(static_cast<std::int32_t>(*pid));
            }
        }
    }
}

}  // namespace

// Only stores the settings: no server is contacted until an operation calls connection().
PipeWireAudioSystem::PipeWireAudioSystem(const hw::AudioSystemSettings& settings)
    : address{settings.pipeWireRemote, settings.pipeWireRuntimeFolder},
      captureLatency(settings.captureLatency),
      lastLocalId(LOCAL_ID_BASE) {}

PipeWireAudioSystem::~PipeWireAudioSystem() = default;

std::unique_ptr<platform::AudioSystem> makePipeWireAudioSystem(const hw::AudioSystemSettings& settings) {
    return std::make_unique<PipeWireAudioSystem>(settings);
}

// Opens the connection on the first call and hands back the same one from then on. A failed
// attempt is not repeated: its line is written once, and each later call returns null, which most
// operations answer with 'stop'.
Connection* PipeWireAudioSystem::connection() {
    if (!connectTried) {
        connectTried = true;
        platform::Outcome<std::unique_ptr<Connection>> opened = Connection::open(address);
        if (!opened) {
            reportLine("cannot reach the PipeWire server " + address.name() + ": " + opened.problem());
        } else {
            server = std::move(*opened);
            // The callback holds `this`, so the graph must not report changes once this object is
            // gone.
            server->graph().setOnChange([this] { graphChangedNow(); });
        }
    }
    return server.get();
}

// The graph's model is rebuilt only when a change was flagged since the last call, so a run of
// reads between two changes shares one build. The local objects need no flag, as their model is
// kept up to date where they are added and erased.
platform::ModelLayers PipeWireAudioSystem::layers(Connection& connection) {
    if (graphChanged) {
        graphModel = deviceModelOf(connection.graph());
        graphChanged = false;
    }
    return {graphModel, local.model()};
}

// Aggregates and taps draw from this one counter, so their ids never collide and none is used
// twice. The first is 0x7F000001.
AudioObjectID PipeWireAudioSystem::nextLocalId() { return ++lastLocalId; }

// Runs on each graph change, also while another operation waits for the server. It therefore only
// flags the model, leaving the rebuild to the next layers() call.
void PipeWireAudioSystem::graphChangedNow() {
    graphChanged = true;
    // With no listeners the client list is not compared at all; addPropertyListener takes a fresh
    // starting point when the first one comes.
    if (!listeners.empty()) announceProcesses();
    for (const RunningTap& running : runningTaps) running.tap->follow();
}

// Maps each process to one client id. A process with several clients keeps the first that the
// graph lists, because emplace ignores a key already present; clients without a usable pid are
// left out. The connection must be open.
std::map<std::int32_t, std::uint32_t> PipeWireAudioSystem::processClients() const {
    std::map<std::int32_t, std::uint32_t> clients;
    for (const GraphObject* client : server->graph().ofType("Client")) {
        const std::optional<std::uint64_t> pid = client->number(PW_KEY_APP_PROCESS_ID);
        if (pid && *pid <= INT32_MAX) clients.emplace(static_cast<std::int32_t>(*pid), client->id);
    }
    return clients;
}

// Tells the listeners when the process map differs from the one last announced. Outside
// deliverNotifications, or when a listener's own call leads back here, it only notes that a look
// is due.
void PipeWireAudioSystem::announceProcesses() {
    if (!serving || announcing) {
        announcePending = true;
        return;
    }
    announcing = true;
    // A listener may call operations that wait for the server and so bring in further graph
    // changes. Those set announcePending again, and the loop takes another look instead of nesting
    // the calls.
    do {
        announcePending = false;
        std::map<std::int32_t, std::uint32_t> now = processClients();
        // In a do-while loop, continue goes to the condition, so an unchanged map ends the loop
        // unless another look is due.
        if (now == announcedClients) continue;
        // Stored before the listeners run, so that the next comparison is against what they are
        // being told now.
        announcedClients = std::move(now);
        listeners.notify(hw::kAudioObjectSystemObject, hw::kAudioHardwarePropertyProcessObjectList);
    } while (announcePending);
    announcing = false;
}

// In the property methods `address` is the property's address and hides the member of that name,
// which is the server's.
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

// Accepts only a change of the default input or output. The choice is written to the server's
// metadata under the device's UID, and the call then waits a limited time for it to take effect.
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
    // A private aggregate is refused because it exists only in this process, so the session
    // manager could not select it. A device without a UID has no name to write.
    if (!device || !device->uid.value || models.local.findDevice(change.device)) return platform::STATUS_BAD_DEVICE;
    pw_metadata* metadata = connection->graph().defaultMetadata();
    if (!metadata) return STATUS_UNSUPPORTED_OPERATION;  // no session manager keeps defaults
    // What `wpctl set-default` writes: the session manager then makes it the default.
    const std::string uid = *device->uid.value;
    // A UID of "mic" is written as {"name":"mic"}. Bytes that are not UTF-8 are replaced, as dump
    // would otherwise throw on them.
    const std::string value = json{{"name", uid}}.dump(-1, ' ', false, json::error_handler_t::replace);
    pw_metadata_set_property(metadata, PW_ID_CORE, change.isInput ? DEFAULT_CONFIGURED_SOURCE_KEY : DEFAULT_CONFIGURED_SINK_KEY,
                             "Spa:String:JSON", value.c_str());
    // Waits until the server has dealt with the write; a failure here means the connection no
    // longer serves.
    if (!connection->roundTrip()) return platform::STATUS_STOPPED;
    // A later read in this process (or a host's next command) sees the new default once the
    // session manager has taken it; it usually does within milliseconds.
    const char* effectiveKey = change.isInput ? DEFAULT_SOURCE_KEY : DEFAULT_SINK_KEY;
    // The result of the wait is not looked at: the request has been made, so the call succeeds
    // even if the new default is not in effect when the time runs out.
    connection->runUntil(
        [&] {
            const std::optional<std::string> now = connection->graph().defaultEntry(effectiveKey);
            // Parsing is told not to throw: malformed text gives a discarded value and a missing
            // entry gives null. Neither is an object, so the wait goes on.
            const json parsed = now ? json::parse(*now, nullptr, false) : json();
            return parsed.is_object() && parsed.contains("name") && parsed["name"] == uid;
        },
        CHANGE_TIMEOUT);
    return hw::kAudioHardwareNoError;
}

// Takes one of two paths: a public aggregate becomes a virtual source on the server, visible to
// other processes, while a private one is only recorded among the local objects. Either way the
// UID is required and must not be in use.
OSStatus PipeWireAudioSystem::createAggregateDevice(const nlohmann::json& description, AudioObjectID& outDeviceID) {
    Connection* connection = this->connection();
    if (!connection) return platform::STATUS_STOPPED;
    const platform::AggregateRequest asked = platform::AggregateRequest::of(description);
    if (!asked.uid) return platform::STATUS_ILLEGAL_OPERATION;
    const std::string& uid = *asked.uid;

    if (!asked.isPrivate) {
        // One creation at a time across processes, each seeing what the one before it made.
        const CreationLock lock = CreationLock::take(address.folder());
        // The round trip belongs under the lock: it brings in a source that another process made
        // just before. Without it, two processes could both find the same UID free.
        if (!connection->roundTrip()) return platform::STATUS_STOPPED;
        if (deviceWithUid(layers(*connection), uid)) return platform::STATUS_ILLEGAL_OPERATION;
        // The main sub-device is preferred, else the first of the list: with no main one and the
        // list a, b, this is a. It stays empty when neither is named.
        std::string carried = asked.mainSubDevice.value_or("");
        if (!asked.mainSubDevice && !asked.subDevices.empty() && asked.subDevices.front()) carried = *asked.subDevices.front();
        const OSStatus status = createVirtualSource(*connection, {uid, asked.name.value_or(uid), carried}, outDeviceID);
        // Flagged whatever the status, so that the next read looks at the graph afresh.
        graphChanged = true;
        return status;
    }

    // A private aggregate exists only inside this process: it carries taps for a capture.
    const platform::ModelLayers models = layers(*connection);
    if (deviceWithUid(models, uid)) return platform::STATUS_ILLEGAL_OPERATION;
    platform::ModelDevice device;
    device.id = nextLocalId();
    device.uid = platform::ModelText::of(uid);
    device.name = {true, asked.name};
    device.isAggregate = true;
    device.mainSubDevice = {true, asked.mainSubDevice};
    for (const std::optional<std::string>& sub : asked.subDevices) {
        // Sub-devices are named by UID but kept by id. One that has no UID or matches no device is
        // left out without failing the creation.
        if (const platform::ModelDevice* found = sub ? deviceWithUid(models, *sub) : nullptr) device.subDevices.push_back(found->id);
    }
    // Its only input stream is the tap's: the devices it names give it their clock, not their
    // inputs (the capture filter is linked to playback streams alone).
    device.inputBuffers = asked.tapUids.empty() ? 0 : 1;
    outDeviceID = device.id;
    local.addPrivateAggregate(std::move(device), asked.tapUids);
    return hw::kAudioHardwareNoError;
}

OSStatus PipeWireAudioSystem::destroyAggregateDevice(AudioObjectID deviceID) {
    Connection* connection = this->connection();
    if (!connection) return platform::STATUS_STOPPED;
    // The local objects are asked first; only an id that is no private aggregate goes on to the
    // server.
    if (local.erasePrivateAggregate(deviceID)) return hw::kAudioHardwareNoError;
    const OSStatus status = destroyVirtualSource(*connection, deviceID);
    graphChanged = true;
    return status;
}

// Nothing starts on the server here: the tap is recorded with a mono float format at TAP_RATE, and
// it runs only once a device that carries it is started.
OSStatus PipeWireAudioSystem::createProcessTap(const hw::CATapDescription& description, AudioObjectID& outTapID) {
    Connection* connection = this->connection();
    if (!connection) return platform::STATUS_STOPPED;
    const AudioObjectID id = nextLocalId();
    local.addTap(id, platform::floatStreamFormat(TAP_RATE, 1), description);
    outTapID = id;
    return hw::kAudioHardwareNoError;
}

OSStatus PipeWireAudioSystem::destroyProcessTap(AudioObjectID tapID) {
    Connection* connection = this->connection();
    if (!connection) return platform::STATUS_STOPPED;
    if (!local.eraseTap(tapID)) return platform::STATUS_BAD_OBJECT;
    // One tap can be running several times, once for each started procedure whose device carries
    // it, so all of its runs are ended.
    endRunningTaps([tapID](const RunningTap& running) { return running.tapId == tapID; });
    return hw::kAudioHardwareNoError;
}

// Ends the running taps that `which` picks, in two passes: first they are moved out of
// runningTaps, then each is ended.
void PipeWireAudioSystem::endRunningTaps(const std::function<bool(const RunningTap&)>& which) {
    // Out of the running list first: ending waits for the server, whose events make the taps
    // still running follow the graph.
    std::vector<std::unique_ptr<ProcessTap>> ending;
    for (auto running = runningTaps.begin(); running != runningTaps.end();) {
        if (!which(*running)) {
            ++running;
            continue;
        }
        ending.push_back(std::move(running->tap));
        // erase returns the entry after the removed one, so the loop must not advance here as
        // well.
        running = runningTaps.erase(running);
    }
    // The ProcessTap objects are destroyed when `ending` goes out of scope, after every one of
    // them has been ended.
    for (const std::unique_ptr<ProcessTap>& tap : ending) tap->end();
}

// Registers the block for an existing device; it is not called before startDevice names the
// procedure.
OSStatus PipeWireAudioSystem::createIOProc(hw::AudioDeviceIOProcID& outIOProcID, AudioObjectID deviceID,
                                           const hw::DispatchQueue& queue, hw::AudioDeviceIOBlock block) {
    Connection* connection = this->connection();
    if (!connection) return platform::STATUS_STOPPED;
    if (!layers(*connection).findDevice(deviceID)) return platform::STATUS_BAD_DEVICE;
    outIOProcID = local.addIOProc(deviceID, queue, std::move(block));
    return hw::kAudioHardwareNoError;
}

// Starts one ProcessTap for each existing tap the device carries, all feeding the same procedure.
// A device that carries none starts successfully with nothing running.
OSStatus PipeWireAudioSystem::startDevice(AudioObjectID deviceID, hw::AudioDeviceIOProcID procID) {
    Connection* connection = this->connection();
    if (!connection) return platform::STATUS_STOPPED;
    if (!layers(*connection).findDevice(deviceID)) return platform::STATUS_BAD_DEVICE;
    // Without a procedure there is no block to feed, so the start succeeds and no tap runs.
    if (procID == nullptr) return hw::kAudioHardwareNoError;
    const hw::IOProc* proc = local.findIOProc(procID, deviceID);
    if (!proc) return platform::STATUS_ILLEGAL_OPERATION;
    for (const platform::LocalObjects::CarriedTap& carried : local.tapsCarriedBy(deviceID)) {
        // Any mute behaviour other than CATapUnmuted asks for muting. The two empty sets are
        // filled by excludedBy on the next line.
        TapPlan plan{{}, {}, carried.description.muteBehavior != hw::CATapUnmuted, *proc, captureLatency};
        excludedBy(connection->graph(), carried.description, plan.excludedClients, plan.excludedPids);
        auto running = std::make_unique<ProcessTap>(*connection, std::move(plan));
        // A tap joins runningTaps only after it has started, so graph changes that arrive during
        // the start do not call follow() on it from there.
        if (const OSStatus status = running->start(); status != hw::kAudioHardwareNoError) return status;
        runningTaps.push_back({carried.id, deviceID, procID, std::move(running)});
    }
    return hw::kAudioHardwareNoError;
}

OSStatus PipeWireAudioSystem::stopDevice(AudioObjectID deviceID, hw::AudioDeviceIOProcID procID) {
    Connection* connection = this->connection();
    if (!connection) return platform::STATUS_STOPPED;
    if (!layers(*connection).findDevice(deviceID)) return platform::STATUS_BAD_DEVICE;
    // The taps the procedure ran end with it (what they muted plays where it did); they start
    // again when a device carrying them starts.
    endRunningTaps([deviceID, procID](const RunningTap& running) { return running.device == deviceID && running.proc == procID; });
    return hw::kAudioHardwareNoError;
}

// A procedure is erased only when no running tap uses it, because its block is destroyed with it.
OSStatus PipeWireAudioSystem::destroyIOProc(AudioObjectID deviceID, hw::AudioDeviceIOProcID procID) {
    Connection* connection = this->connection();
    if (!connection) return platform::STATUS_STOPPED;
    const bool running = std::any_of(runningTaps.begin(), runningTaps.end(), [&](const RunningTap& tap) {
        return tap.device == deviceID && tap.proc == procID;
    });
    if (running) return platform::STATUS_ILLEGAL_OPERATION;  // stopped first, as the platform asks
    return local.eraseIOProc(procID, deviceID) ? hw::kAudioHardwareNoError : platform::STATUS_BAD_OBJECT;
}

OSStatus PipeWireAudioSystem::setInputStreamUsage(AudioObjectID deviceID, hw::AudioDeviceIOProcID procID,
                                                 const std::vector<bool>& streamIsOn) {
    Connection* connection = this->connection();
    if (!connection) return platform::STATUS_STOPPED;
    const platform::ModelDevice* device = layers(*connection).findDevice(deviceID);
    if (!device) return platform::STATUS_BAD_OBJECT;
    return local.setInputStreamUsage(*device, procID, streamIsOn);
}

// Changes the kept description first, which also checks it, then hands the new exclusions to each
// run of the tap without restarting it. Only the exclusions are passed on: a running tap keeps the
// mute setting it was started with.
OSStatus PipeWireAudioSystem::setTapDescription(AudioObjectID tapID, const hw::CATapDescription& description) {
    Connection* connection = this->connection();
    if (!connection) return platform::STATUS_STOPPED;
    if (const OSStatus refused = local.setTapDescription(tapID, description); refused != hw::kAudioHardwareNoError) {
        return refused;
    }
    for (const RunningTap& running : runningTaps) {
        if (running.tapId != tapID) continue;
        // Built anew for each run, since exclude() is given the sets by move. The description
        // looked up below exists, as setting it has just succeeded.
        std::set<std::uint32_t> clients;
        std::set<std::int32_t> pids;
        excludedBy(connection->graph(), *local.tapDescription(tapID), clients, pids);
        running.tap->exclude(std::move(clients), std::move(pids));
    }
    return hw::kAudioHardwareNoError;
}

OSStatus PipeWireAudioSystem::addPropertyListener(AudioObjectID object, const hw::AudioObjectPropertyAddress& address,
                                                  hw::AudioObjectPropertyListenerBlock listener) {
    Connection* connection = this->connection();
    if (!connection) return platform::STATUS_STOPPED;
    // The processes present now are the starting point for the first listener. graphChangedNow
    // does not announce while there are no listeners, so an older map would make processes that
    // are already here look new.
    if (listeners.empty()) announcedClients = processClients();
    return listeners.add(object, address, std::move(listener));
}

// Answers without opening the connection, so it says nothing about whether the server can be
// reached.
bool PipeWireAudioSystem::processTapsAvailable() { return true; }

// The tap's buffers come on the stream's data thread (ProcessTap::onProcess), which wakes the next
// node of the graph with a system call every cycle: a write that never waits costs it no more.
bool PipeWireAudioSystem::ioBlockMayWrite(AudioObjectID) { return true; }

// The descriptor to wait on before calling deliverNotifications; -1 when there is no connection.
int PipeWireAudioSystem::notificationDescriptor() {
    Connection* connection = this->connection();
    return connection ? connection->descriptor() : -1;
}

// Handles what the server has sent and lets listeners run meanwhile. Once the connection is lost,
// it writes the reason and answers 'stop'.
OSStatus PipeWireAudioSystem::deliverNotifications() {
    Connection* connection = this->connection();
    if (!connection) return platform::STATUS_STOPPED;
    // Listeners are called only from here, never from inside another operation's wait.
    serving = true;
    // Changes noted while other operations were waiting are announced first, as the server may
    // send nothing further that would prompt it.
    if (announcePending) announceProcesses();
    // Graph changes handled in this call reach the listeners directly, because `serving` is set
    // while it runs.
    const bool connected = connection->handleWaiting();
    serving = false;
    if (connected) return hw::kAudioHardwareNoError;
    reportLine("lost the PipeWire server " + address.name() + ": " + connection->lostReason());
    return platform::STATUS_STOPPED;
}

}  // namespace zentavo::pipewire
