#include "PipeWireTap.h"

#include <spa/param/audio/format-utils.h>
#include <spa/param/props.h>
#include <spa/pod/iter.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "CaptureLatency.h"
#include "MonoDownmix.h"
#include "PipeWireObjects.h"
#include "RealtimeThreads.h"
#include "StreamSources.h"
#include "kit/ProblemLine.h"
#include "kit/Statuses.h"

namespace zentavo::pipewire {

namespace {

constexpr char TAP_NODE_DESCRIPTION[] = "Zentavo Incoming Tap";
constexpr char PLAYBACK_STREAM_CLASS[] = "Stream/Output/Audio";
// A playback stream that its group's capture side runs (a loopback's, node.trigger): linked to the
// tap, it stalls the tap altogether on PipeWire 0.3 (the tap's cycles never come; pw-record of such
// a stream records nothing either), so it is not tapped. Filters' such streams are not anyway
// (StreamSources.h); what is lost is a loopback of a microphone, which the graph cannot record.
constexpr char TRIGGERED_KEY[] = "node.trigger";
// The channel of the port that only puts the tap on the output device's clock; never read.
constexpr char CLOCK_CHANNEL[] = "AUX0";
// The channel of the port that takes streams their converter has mixed down to mono for a mono
// output (a headset's call profile) from more channels at 3 dB above their mean (MonoDownmix.h);
// one mixed down to the mean goes to both sides, as a mono player does.
constexpr char DOWNMIXED_CHANNEL[] = "FC";
// The stream's option that scales its channel mixer's matrix down to unity.
constexpr char NORMALIZE_KEY[] = "channelmix.normalize";

// The PipeWire release of the process that runs a stream's converter, as its client says
// (core.version): the player's own for a native client, pipewire-pulse's for a PulseAudio one.
// Unsaid, this process's, which is the same library where nothing brings its own.
std::string converterVersion(const Graph& graph, const GraphObject& stream) {
    const std::optional<std::uint64_t> client = stream.number(PW_KEY_CLIENT_ID);
    const GraphObject* owner = client && *client <= UINT32_MAX ? graph.find(static_cast<std::uint32_t>(*client)) : nullptr;
    if (const std::optional<std::string> version = owner ? owner->prop(PW_KEY_CORE_VERSION) : std::nullopt) return *version;
    return pw_get_library_version() ? pw_get_library_version() : "";
}

// Whether a stream's converter mixed its channels down to its single mono port 3 dB above their
// mean, which the tap takes back (MonoDownmix.h).
bool downmixedAboveTheMean(const Graph& graph, const GraphObject& stream, const GraphObject& port) {
    const std::optional<std::string> normalize = stream.prop(NORMALIZE_KEY);
    const bool normalized = normalize == "true" || normalize == "1";
    return !downmixesToTheMean(channelOf(port), converterVersion(graph, stream), normalized);
}

// The longest cycle the data thread mixes in one go (the graph's largest quantum); a longer one
// goes to the block in pieces.
constexpr std::size_t MAX_CYCLE_FRAMES = 8192;
// The stream's channels: the two sides, the downmixed streams', then the clock's.
constexpr std::uint32_t TAP_STREAM_CHANNELS = 4;

// Whether a Props param of the stream leaves its audio as it comes: full volume on every channel,
// not muted.
bool atUnity(const spa_pod* param) {
    if (param == nullptr || !spa_pod_is_object(param)) return true;
    const auto* object = reinterpret_cast<const spa_pod_object*>(param);
    if (const spa_pod_prop* volume = spa_pod_object_find_prop(object, nullptr, SPA_PROP_volume)) {
        float value = 1.0f;
        if (spa_pod_get_float(&volume->value, &value) == 0 && value != 1.0f) return false;
    }
    if (const spa_pod_prop* mute = spa_pod_object_find_prop(object, nullptr, SPA_PROP_mute)) {
        bool value = false;
        if (spa_pod_get_bool(&mute->value, &value) == 0 && value) return false;
    }
    if (const spa_pod_prop* volumes = spa_pod_object_find_prop(object, nullptr, SPA_PROP_channelVolumes)) {
        float values[SPA_AUDIO_MAX_CHANNELS];
        const std::uint32_t count = spa_pod_copy_array(&volumes->value, SPA_TYPE_Float, values, SPA_AUDIO_MAX_CHANNELS);
        for (std::uint32_t i = 0; i < count; ++i) {
            if (values[i] != 1.0f) return false;
        }
    }
    return true;
}

enum class Side { Left, Right, Both, Downmixed, None };

// Which of the tap's two inputs a stream's channel feeds.
Side sideOf(const std::string& channel) {
    if (channel == "LFE" || channel == "LFE2") return Side::None;
    if (channel == "FL" || channel == "SL" || channel == "RL" || channel == "FLC" || channel == "RLC" || channel == "FLW" ||
        channel == "TFL" || channel == "TRL" || channel == "TSL") {
        return Side::Left;
    }
    if (channel == "FR" || channel == "SR" || channel == "RR" || channel == "FRC" || channel == "RRC" || channel == "FRW" ||
        channel == "TFR" || channel == "TRR" || channel == "TSR") {
        return Side::Right;
    }
    return Side::Both;
}

}  // namespace

ProcessTap::ProcessTap(Connection& connection, TapPlan plan)
    : connection(connection), plan(std::move(plan)), downmixGain(ABOVE_MEAN_DOWNMIX_GAIN) {}

ProcessTap::~ProcessTap() {
    for (auto& [ends, proxy] : links) pw_proxy_destroy(proxy);
    if (clockLink) pw_proxy_destroy(clockLink);
    if (stream) {
        spa_hook_remove(&streamListener);
        pw_stream_destroy(stream);
    }
}

hw::OSStatus ProcessTap::start() {
    const std::string pid = std::to_string(::getpid());
    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_NODE_NAME, ("zentavo-incoming-tap-" + pid).c_str(),
        PW_KEY_NODE_DESCRIPTION, TAP_NODE_DESCRIPTION, PW_KEY_NODE_ALWAYS_PROCESS, "true", PW_KEY_NODE_WANT_DRIVER, "true",
        PW_KEY_NODE_AUTOCONNECT, "false", "state.restore-props", "false", "state.restore-target", "false", nullptr);
    mono.assign(MAX_CYCLE_FRAMES, 0.0f);
    stream = pw_stream_new(connection.core(), TAP_NODE_DESCRIPTION, props);
    if (!stream) return platform::STATUS_UNSPECIFIED;
    static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.process = onProcess;
        // The tap's volume is no one's to set: a session manager restoring one it kept (WirePlumber
        // 0.4 keeps every stream's, whatever the stream says) or a mixer's change would scale what
        // every player is heard at. It goes back to full as soon as it changes.
        e.param_changed = [](void* data, std::uint32_t id, const spa_pod* param) {
            if (id != SPA_PARAM_Props || atUnity(param)) return;
            static_cast<ProcessTap*>(data)->backToUnity();
        };
        e.io_changed = [](void* data, std::uint32_t id, void* area, std::uint32_t size) {
            if (id != SPA_IO_Position) return;
            const bool whole = area != nullptr && size >= sizeof(spa_io_position);
            static_cast<ProcessTap*>(data)->position.store(whole ? static_cast<const spa_io_position*>(area) : nullptr,
                                                           std::memory_order_release);
        };
        return e;
    }();
    pw_stream_add_listener(stream, &streamListener, &events, this);
    // The server converts to the capture's rate with its own resampler (which keeps what lies above
    // the new Nyquist frequency out); the channels stay as the ports are, so that nothing is
    // mixed before the tap takes the mean of the two sides.
    std::uint8_t podBuffer[1024];
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, podBuffer, sizeof podBuffer);
    spa_audio_info_raw format{};
    format.format = SPA_AUDIO_FORMAT_F32;
    format.rate = static_cast<std::uint32_t>(TAP_RATE);
    format.channels = TAP_STREAM_CHANNELS;
    format.position[0] = SPA_AUDIO_CHANNEL_FL;
    format.position[1] = SPA_AUDIO_CHANNEL_FR;
    format.position[2] = SPA_AUDIO_CHANNEL_FC;
    format.position[3] = SPA_AUDIO_CHANNEL_AUX0;
    const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &format)};
    if (pw_stream_connect(stream, PW_DIRECTION_INPUT, PW_ID_ANY,
                          static_cast<pw_stream_flags>(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS), params, 1) < 0) {
        return platform::STATUS_UNSPECIFIED;
    }
    // The stream's node and its four ports, as the registry shows them.
    const bool ready = connection.runUntil(
        [this] {
            const std::uint32_t node = pw_stream_get_node_id(stream);
            if (node == SPA_ID_INVALID) return false;
            for (const GraphObject* port : portsOf(connection.graph(), node, false)) {
                if (channelOf(*port) == "FL") leftPortId = port->id;
                if (channelOf(*port) == "FR") rightPortId = port->id;
                if (channelOf(*port) == DOWNMIXED_CHANNEL) downmixedPortId = port->id;
                if (channelOf(*port) == CLOCK_CHANNEL) clockPortId = port->id;
            }
            return leftPortId != 0 && rightPortId != 0 && downmixedPortId != 0 && clockPortId != 0;
        },
        CHANGE_TIMEOUT);
    if (!ready) return platform::STATUS_STOPPED;
    // The stream's data thread runs by now (the context starts it when it is made, or from
    // PipeWire 1.x when the first node needs it), realtime where it could be made so. The tap
    // asks the graph for no cycle of its own unless the host names one (CaptureLatency.h), and
    // then only when that thread runs realtime: one without that priority would miss short cycles
    // on a loaded machine, and every other stream in the graph would lose audio with it.
    const LatencyRequest request = latencyRequest(plan.latency);
    if (!request.problem.empty()) platform::writeProblemLine("zentavo audio: ", request.problem);
    if (request.frames && aThreadRunsRealtime(::getpid())) {
        // Spelled out: SPA's initialiser macros are C compound literals.
        const std::string value = nodeLatency(*request.frames);
        const spa_dict_item latency{PW_KEY_NODE_LATENCY, value.c_str()};
        const spa_dict update{0, 1, &latency};
        pw_stream_update_properties(stream, &update);
    } else if (request.frames) {
        platform::writeProblemLine("zentavo audio: ", "the capture's data thread does not run realtime, so it keeps the "
                                                      "graph's own cycle rather than the " + plan.latency + " ms asked for");
    }

    StreamMute::giveBackLeftovers(connection);
    if (plan.mute) {
        mute = std::make_unique<StreamMute>(connection);
        if (const hw::OSStatus status = mute->start(); status != hw::kAudioHardwareNoError) return status;
    }
    follow();
    return hw::kAudioHardwareNoError;
}

void ProcessTap::backToUnity() {
    float volumes[TAP_STREAM_CHANNELS];
    std::fill_n(volumes, TAP_STREAM_CHANNELS, 1.0f);
    float full = 1.0f, unmuted = 0.0f;
    pw_stream_set_control(stream, SPA_PROP_volume, 1, &full, SPA_PROP_mute, 1, &unmuted, SPA_PROP_channelVolumes,
                          TAP_STREAM_CHANNELS, volumes, 0);
}

bool ProcessTap::tapped(const GraphObject& stream) const {
    return stream.prop(PW_KEY_MEDIA_CLASS) == PLAYBACK_STREAM_CLASS && stream.described && !excluded(stream) &&
           stream.prop(TRIGGERED_KEY) != "true" && !carriesOtherStreams(connection.graph(), stream);
}

bool ProcessTap::excluded(const GraphObject& stream) const {
    if (const std::optional<std::uint64_t> client = stream.number(PW_KEY_CLIENT_ID);
        client && plan.excludedClients.contains(static_cast<std::uint32_t>(*client))) {
        return true;
    }
    if (const std::optional<std::uint64_t> pid = stream.number(PW_KEY_APP_PROCESS_ID);
        pid && *pid <= INT32_MAX && plan.excludedPids.contains(static_cast<std::int32_t>(*pid))) {
        return true;
    }
    if (const std::optional<std::uint64_t> client = stream.number(PW_KEY_CLIENT_ID)) {
        const GraphObject* owner = connection.graph().find(static_cast<std::uint32_t>(*client));
        const std::optional<std::uint64_t> pid = owner ? owner->number(PW_KEY_APP_PROCESS_ID) : std::nullopt;
        if (pid && *pid <= INT32_MAX && plan.excludedPids.contains(static_cast<std::int32_t>(*pid))) return true;
    }
    return false;
}

void ProcessTap::follow() {
    if (!stream || leftPortId == 0) return;
    Graph& graph = connection.graph();
    // The links the tapped streams' ports need now; any other this tap made goes (its port gone,
    // its stream excluded or found to be a filter's playback side, or its stream now mixed down).
    // Keyed by port ids, which the server reuses: a link whose port went is dropped when the port
    // goes, before another port can take its id.
    std::set<std::pair<std::uint32_t, std::uint32_t>> wanted;
    if (mute) mute->followMoves();
    for (const GraphObject* node : graph.ofType("Node")) {
        if (!tapped(*node)) {
            if (mute && mute->mutes(node->id)) mute->release(node->id);
            continue;
        }
        const std::vector<const GraphObject*> ports = portsOf(graph, node->id, true, false);
        // Only a mono port where its process plays more channels: its converter mixed them down.
        const bool downmixed = ports.size() == 1 && sideOf(channelOf(*ports.front())) == Side::Both &&
                               node->formatChannels.value_or(1) > 1 && downmixedAboveTheMean(graph, *node, *ports.front());
        for (const GraphObject* port : ports) {
            const Side side = downmixed ? Side::Downmixed : sideOf(channelOf(*port));
            if (side == Side::Left || side == Side::Both) wanted.emplace(port->id, leftPortId);
            if (side == Side::Right || side == Side::Both) wanted.emplace(port->id, rightPortId);
            if (side == Side::Downmixed) wanted.emplace(port->id, downmixedPortId);
        }
        if (mute) mute->mute(*node);
    }
    // A link the server refused (its port was being set up, say) is made again.
    for (auto it = links.begin(); it != links.end();) {
        if (wanted.contains(it->first) && !connection.errorFor(pw_proxy_get_id(it->second))) {
            ++it;
            continue;
        }
        pw_proxy_destroy(it->second);
        it = links.erase(it);
    }
    for (const auto& [output, input] : wanted) {
        if (const GraphObject* port = graph.find(output)) link(*port, input);
    }
    followOutputClock();
}

void ProcessTap::exclude(std::set<std::uint32_t> clients, std::set<std::int32_t> pids) {
    plan.excludedClients = std::move(clients);
    plan.excludedPids = std::move(pids);
    follow();
}

void ProcessTap::end() {
    if (mute) mute->end();
    mute.reset();
}

void ProcessTap::followOutputClock() {
    Graph& graph = connection.graph();
    const GraphObject* sink = graph.defaultSink();
    const std::vector<const GraphObject*> monitors = sink ? portsOf(graph, sink->id, true, true) : std::vector<const GraphObject*>{};
    const std::uint32_t source = monitors.empty() ? 0 : monitors.front()->id;
    if (source == clockSourcePort && (clockLink || source == 0)) return;
    if (clockLink) pw_proxy_destroy(clockLink);
    clockLink = nullptr;
    clockSourcePort = source;
    const GraphObject* input = graph.find(clockPortId);
    if (source != 0 && input) clockLink = createLink(connection, *monitors.front(), *input, false);
}

void ProcessTap::link(const GraphObject& output, std::uint32_t inputPort) {
    const auto ends = std::make_pair(output.id, inputPort);
    if (links.contains(ends)) return;
    const GraphObject* input = connection.graph().find(inputPort);
    if (!input) return;
    if (pw_proxy* proxy = createLink(connection, output, *input, false)) links.emplace(ends, proxy);
}

void ProcessTap::onProcess(void* data) {
    auto* tap = static_cast<ProcessTap*>(data);
    pw_buffer* buffer = pw_stream_dequeue_buffer(tap->stream);
    if (!buffer) return;
    const spa_data& plane = buffer->buffer->datas[0];
    const auto* samples = static_cast<const float*>(plane.data);
    const std::uint32_t offset = plane.chunk ? std::min(plane.chunk->offset, plane.maxsize) : 0;
    const std::uint32_t size = plane.chunk ? std::min(plane.chunk->size, plane.maxsize - offset) : 0;
    const std::uint32_t frames = samples ? size / (TAP_STREAM_CHANNELS * sizeof(float)) : 0;
    if (samples) samples += offset / sizeof(float);
    pw_time time{};
    pw_stream_get_time_n(tap->stream, &time, sizeof time);
    hw::AudioTimeStamp now{};
    now.mHostTime = time.now > 0 ? static_cast<std::uint64_t>(time.now) : hw::uptimeNanoseconds();
    now.mFlags = hw::kAudioTimeStampHostTimeValid;
    // Cycles the graph skipped (while it changed) come first, as the silence they were, stamped
    // with the times they stand for.
    if (const spa_io_position* position = tap->position.load(std::memory_order_acquire)) {
        const std::uint32_t owed = tap->skipped.owedBefore(
            {position->clock.id, position->clock.position, position->clock.duration, position->clock.rate.denom,
             position->clock.nsec});
        const auto owedNanoseconds = static_cast<std::uint64_t>(static_cast<double>(owed) * 1e9 / TAP_RATE);
        hw::AudioTimeStamp silenceStart = now;
        silenceStart.mHostTime = now.mHostTime > owedNanoseconds ? now.mHostTime - owedNanoseconds : 0;
        tap->deliver(nullptr, owed, silenceStart);
        // What ran longer without the tap is not filled; its sample time says it was skipped.
        tap->sampleTime += static_cast<double>(tap->skipped.unfilled());
    }
    tap->deliver(samples, frames, now);
    pw_stream_queue_buffer(tap->stream, buffer);
}

void ProcessTap::deliver(const float* samples, std::uint32_t frames, const hw::AudioTimeStamp& at) {
    hw::AudioBufferList output{0, {{0, 0, nullptr}}};
    for (std::uint32_t done = 0; done < frames;) {
        const auto piece = static_cast<std::uint32_t>(std::min<std::size_t>(frames - done, MAX_CYCLE_FRAMES));
        if (samples) {
            for (std::uint32_t i = 0; i < piece; ++i) {
                const float* frame = samples + static_cast<std::size_t>(done + i) * TAP_STREAM_CHANNELS;
                // The fourth channel only carries the clock.
                mono[i] = (frame[0] + frame[1]) * 0.5f + frame[2] * downmixGain;
            }
        } else {
            std::fill_n(mono.begin(), piece, 0.0f);
        }
        hw::AudioTimeStamp stamp = at;
        stamp.mSampleTime = sampleTime + done;
        stamp.mFlags |= hw::kAudioTimeStampSampleTimeValid;
        hw::AudioBufferList input{1, {{1, static_cast<std::uint32_t>(piece * sizeof(float)), mono.data()}}};
        plan.proc.block(&at, &input, &stamp, &output, &at);
        done += piece;
    }
    sampleTime += frames;
}

}  // namespace zentavo::pipewire
