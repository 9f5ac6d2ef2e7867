#include "StreamMute.h"

#include <nlohmann/json.hpp>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "PipeWireObjects.h"
#include "kit/ProblemLine.h"
#include "kit/Statuses.h"

namespace zentavo::pipewire {

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// How long a mute's end waits for the server: a stopped capture must be gone well within the
// second that its host gives it (the client library's grace), even when the server does not
// answer.
constexpr std::chrono::milliseconds GIVE_BACK_TIMEOUT{400};

constexpr char TARGET_OBJECT_KEY[] = "target.object";
constexpr char TARGET_NODE_KEY[] = "target.node";
constexpr char JSON_TYPE[] = "Spa:String:JSON";

// A target entry as it is kept: {"value": ..., "type": ... or null}, or null when there was none.
json savedEntry(const std::optional<Graph::MetadataEntry>& entry) {
    if (!entry || entry->value == MUTE_SINK_NAME) return nullptr;
    return {{"value", entry->value}, {"type", entry->type ? json(*entry->type) : json()}};
}

void setEntry(pw_metadata* metadata, std::uint32_t subject, const char* key, const json& saved) {
    const bool present = saved.is_object() && saved.contains("value") && saved["value"].is_string();
    if (!present) {
        pw_metadata_set_property(metadata, subject, key, nullptr, nullptr);
        return;
    }
    const std::string value = saved["value"];
    const json& type = saved.contains("type") ? saved["type"] : json();
    pw_metadata_set_property(metadata, subject, key, type.is_string() ? type.get_ref<const std::string&>().c_str() : nullptr,
                             value.c_str());
}

// Writes back the targets kept for `stream` (as the metadata holds them, else `ownCopy`) and drops
// what was kept. Entries that were absent are cleared first and those that were there set after
// (target.object last, as it takes precedence): session managers that remember a stream's target
// remember the last one written.
void giveBack(Connection& connection, std::uint32_t stream, const std::optional<std::string>& ownCopy) {
    pw_metadata* metadata = connection.graph().defaultMetadata();
    const std::optional<Graph::MetadataEntry> kept = connection.graph().objectEntry(stream, MUTE_SAVED_KEY);
    if (!metadata || (!kept && !ownCopy)) return;
    const json saved = json::parse(kept ? kept->value : *ownCopy, nullptr, false);
    const json none;
    const json& object = saved.is_object() && saved.contains(TARGET_OBJECT_KEY) ? saved[TARGET_OBJECT_KEY] : none;
    const json& node = saved.is_object() && saved.contains(TARGET_NODE_KEY) ? saved[TARGET_NODE_KEY] : none;
    if (!object.is_object()) setEntry(metadata, stream, TARGET_OBJECT_KEY, object);
    if (!node.is_object()) setEntry(metadata, stream, TARGET_NODE_KEY, node);
    if (node.is_object()) setEntry(metadata, stream, TARGET_NODE_KEY, node);
    if (object.is_object()) setEntry(metadata, stream, TARGET_OBJECT_KEY, object);
    pw_metadata_set_property(metadata, stream, MUTE_SAVED_KEY, nullptr, nullptr);
}

// The line of an end that could not give `count` muted streams back.
std::string notGivenBack(std::size_t count) {
    return "the PipeWire server did not answer within " + std::to_string(GIVE_BACK_TIMEOUT.count()) +
           " ms, so it could not be told to give " + std::to_string(count) + (count == 1 ? " muted stream" : " muted streams") +
           " back; the next capture to start gives " + (count == 1 ? "it" : "them") + " back";
}

// Whether a mute sink other than `except` exists: another capture mutes.
bool muteSinkExists(const Graph& graph, std::uint32_t except) {
    for (const GraphObject* node : graph.ofType("Node")) {
        if (node->id != except && node->prop(PW_KEY_NODE_NAME) == MUTE_SINK_NAME) return true;
    }
    return false;
}

// The process a node belongs to, as its client says; none when it does not say.
std::optional<std::uint64_t> processOf(const Graph& graph, const GraphObject& node) {
    const std::optional<std::uint64_t> clientId = node.number(PW_KEY_CLIENT_ID);
    const GraphObject* owner = clientId && *clientId <= UINT32_MAX ? graph.find(static_cast<std::uint32_t>(*clientId)) : nullptr;
    return owner ? owner->number(PW_KEY_APP_PROCESS_ID) : std::nullopt;
}

// Whether a mute sink exists whose capture still runs: one whose owner's process is gone (a
// killed capture) goes with its client a moment later. An owner that cannot be told counts as
// running.
bool runningMuteSinkExists(const Graph& graph) {
    for (const GraphObject* node : graph.ofType("Node")) {
        if (node->prop(PW_KEY_NODE_NAME) != MUTE_SINK_NAME) continue;
        const std::optional<std::uint64_t> pid = processOf(graph, *node);
        if (!pid || *pid == 0 || *pid > INT32_MAX) return true;
        if (::kill(static_cast<pid_t>(*pid), 0) == 0 || errno == EPERM) return true;
    }
    return false;
}

// Whether a capture stream of this process (the tap) already gets a stream's audio: a link from
// the stream into it carries audio.
bool heardHere(const Graph& graph, std::uint32_t stream) {
    const std::uint64_t self = static_cast<std::uint64_t>(::getpid());
    for (const GraphObject* link : graph.ofType("Link")) {
        if (!link->linkActive || link->number(PW_KEY_LINK_OUTPUT_NODE) != stream) continue;
        const std::optional<std::uint64_t> input = link->number(PW_KEY_LINK_INPUT_NODE);
        const GraphObject* node = input && *input <= UINT32_MAX ? graph.find(static_cast<std::uint32_t>(*input)) : nullptr;
        if (node && processOf(graph, *node) == self) return true;
    }
    return false;
}

}  // namespace

StreamMute::~StreamMute() {
    if (sink) pw_proxy_destroy(sink);
}

hw::OSStatus StreamMute::start() {
    sink = createObject(connection, "adapter", PW_TYPE_INTERFACE_Node, PW_VERSION_NODE,
                        {{"factory.name", "support.null-audio-sink"},
                         {PW_KEY_NODE_NAME, MUTE_SINK_NAME},
                         {PW_KEY_NODE_DESCRIPTION, "Zentavo Tap (muted streams)"},
                         {PW_KEY_MEDIA_CLASS, "Audio/Sink"},
                         {PW_KEY_PRIORITY_SESSION, "0"},
                         {"audio.position", "[ FL FR ]"},
                         {PW_KEY_OBJECT_LINGER, "false"},
                         // Nothing of it to remember: WirePlumber 0.4 keeps the volume of sinks
                         // without device routes, later session managers read these two.
                         {"device.routes", "1"},
                         {"state.restore-props", "false"},
                         {"state.restore-target", "false"}});
    const std::optional<std::uint32_t> made = waitForGlobal(connection, sink, CHANGE_TIMEOUT);
    if (!made) return platform::STATUS_UNSPECIFIED;
    sinkId = *made;
    // The session manager gives the sink its ports when it takes it on; a stream sent to it
    // before then is linked to the default output for a moment (WirePlumber falls back there
    // while the target is not yet known). Without a session manager nothing is moved: no wait.
    if (connection.graph().defaultMetadata()) {
        connection.runUntil([this] { return !portsOf(connection.graph(), sinkId, false).empty(); }, CHANGE_TIMEOUT);
    }
    return hw::kAudioHardwareNoError;
}

void StreamMute::mute(const GraphObject& stream) {
    if (ended || muted.contains(stream.id) || placedByUser.contains(stream.id)) return;
    const Graph& graph = connection.graph();
    pw_metadata* metadata = graph.defaultMetadata();
    if (!metadata) return;  // no session manager to move streams: they stay audible
    // Not before the tap hears it: the links into the tap take a while to carry audio on a loaded
    // machine (the server and this process set them up in turns), and a stream moved away from
    // the speakers meanwhile would be heard neither in the room nor in the capture.
    if (!heardHere(graph, stream.id)) return;
    const std::optional<Graph::MetadataEntry> target = graph.objectEntry(stream.id, TARGET_OBJECT_KEY);
    std::optional<std::string> targetBefore = target ? std::optional<std::string>(target->value) : std::nullopt;
    // Kept once: a stream that another capture mutes already has its targets kept.
    std::string saved;
    if (const std::optional<Graph::MetadataEntry> kept = graph.objectEntry(stream.id, MUTE_SAVED_KEY)) {
        saved = kept->value;
    } else {
        saved = json{{TARGET_OBJECT_KEY, savedEntry(graph.objectEntry(stream.id, TARGET_OBJECT_KEY))},
                     {TARGET_NODE_KEY, savedEntry(graph.objectEntry(stream.id, TARGET_NODE_KEY))}}
                    .dump();
        pw_metadata_set_property(metadata, stream.id, MUTE_SAVED_KEY, JSON_TYPE, saved.c_str());
    }
    pw_metadata_set_property(metadata, stream.id, TARGET_OBJECT_KEY, nullptr, MUTE_SINK_NAME);
    muted.emplace(stream.id, Muted{std::move(saved), std::move(targetBefore), false});
}

void StreamMute::followMoves() {
    const Graph& graph = connection.graph();
    pw_metadata* metadata = graph.defaultMetadata();
    for (auto it = muted.begin(); it != muted.end();) {
        const std::optional<Graph::MetadataEntry> target = graph.objectEntry(it->first, TARGET_OBJECT_KEY);
        const bool onSink = target && target->value == MUTE_SINK_NAME;
        // Moved by someone else: away from the sink once it was there, or, while this capture's
        // write has not come back (on a loaded machine it may be overtaken and never read so),
        // to a target other than the one found.
        const bool movedAway = it->second.onSink || (target && target->value != it->second.targetBefore);
        if (onSink || !movedAway || !graph.find(it->first)) {
            it->second.onSink = it->second.onSink || onSink;
            ++it;
            continue;
        }
        // The user's move: its target now, and nothing kept to write over it later.
        if (metadata) pw_metadata_set_property(metadata, it->first, MUTE_SAVED_KEY, nullptr, nullptr);
        placedByUser.insert(it->first);
        it = muted.erase(it);
    }
    // Ids of streams that have gone may come back for others.
    std::erase_if(placedByUser, [&graph](std::uint32_t stream) { return !graph.find(stream); });
}

void StreamMute::release(std::uint32_t stream) {
    const auto found = muted.find(stream);
    if (found == muted.end()) return;
    if (connection.graph().find(stream) && !muteSinkExists(connection.graph(), sinkId)) {
        giveBack(connection, stream, found->second.saved);
    }
    muted.erase(found);
}

void StreamMute::end() {
    ended = true;
    const Clock::time_point deadline = Clock::now() + GIVE_BACK_TIMEOUT;
    // The graph as the server has it now: another capture's sink, streams that ended. Without
    // that answer it cannot tell whether another capture still mutes the streams, and a server
    // that does not answer (frozen) cannot be told anything: their targets stay kept in the
    // metadata, for the next capture to start to give back, as after a killed capture.
    if (!connection.roundTrip(GIVE_BACK_TIMEOUT)) {
        if (connection.lostReason().empty() && !muted.empty()) {
            platform::writeProblemLine("zentavo audio: ", notGivenBack(muted.size()));
        }
        if (sink) pw_proxy_destroy(sink);
        sink = nullptr;
        return;
    }
    const Graph& graph = connection.graph();
    // The targets first: the streams then go straight back, never by the default output.
    followMoves();
    if (!muteSinkExists(graph, sinkId)) {
        for (const auto& [stream, kept] : muted) {
            if (graph.find(stream)) giveBack(connection, stream, kept.saved);
        }
    }
    if (sink) pw_proxy_destroy(sink);
    sink = nullptr;
    // What is left of the wait, and at least one turn of the loop, which sends what was written.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    connection.roundTrip(std::max(left, std::chrono::milliseconds(1)));
}

void StreamMute::giveBackLeftovers(Connection& connection) {
    const Graph& graph = connection.graph();
    if (!graph.defaultMetadata()) return;
    if (muteSinkExists(graph, 0)) {
        // Another capture mutes, or a killed one's sink has not gone yet: wait for that.
        if (runningMuteSinkExists(graph)) return;
        if (!connection.runUntil([&graph] { return !muteSinkExists(graph, 0); }, CHANGE_TIMEOUT)) return;
    }
    bool gaveBack = false;
    for (const std::uint32_t stream : graph.subjectsWith(MUTE_SAVED_KEY)) {
        if (!graph.find(stream)) continue;
        giveBack(connection, stream, std::nullopt);
        gaveBack = true;
    }
    if (gaveBack) connection.roundTrip();
}

}  // namespace zentavo::pipewire
