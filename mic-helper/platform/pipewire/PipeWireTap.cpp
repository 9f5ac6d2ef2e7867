#include "PipeWireTap.h"

#include <spa/param/audio/format-utils.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "PipeWireObjects.h"
#include "Statuses.h"

namespace zentavo::pipewire {

namespace {

constexpr char TAP_NODE_DESCRIPTION[] = "Zentavo Incoming Tap";
constexpr char DSP_FORMAT[] = "32 bit float mono audio";
constexpr char PLAYBACK_STREAM_CLASS[] = "Stream/Output/Audio";
// The channel of the port that only puts the tap on the output device's clock; never read.
constexpr char CLOCK_CHANNEL[] = "AUX0";

// The longest cycle the data thread mixes in one go (the graph's largest quantum); a longer one
// goes to the block in pieces.
constexpr std::size_t MAX_CYCLE_FRAMES = 8192;

enum class Side { Left, Right, Both, None };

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

// What the filter keeps per port; the filter owns it.
struct ProcessTap::Port {};

ProcessTap::ProcessTap(Connection& connection, TapPlan plan) : connection(connection), plan(std::move(plan)) {}

ProcessTap::~ProcessTap() {
    for (auto& [ends, proxy] : links) pw_proxy_destroy(proxy);
    if (clockLink) pw_proxy_destroy(clockLink);
    if (filter) {
        spa_hook_remove(&filterListener);
        pw_filter_destroy(filter);
    }
}

hw::OSStatus ProcessTap::start() {
    const std::string pid = std::to_string(::getpid());
    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_NODE_NAME, ("zentavo-incoming-tap-" + pid).c_str(),
        PW_KEY_NODE_DESCRIPTION, TAP_NODE_DESCRIPTION, PW_KEY_NODE_ALWAYS_PROCESS, "true", PW_KEY_NODE_WANT_DRIVER, "true",
        PW_KEY_NODE_AUTOCONNECT, "false", nullptr);
    mono.assign(MAX_CYCLE_FRAMES, 0.0f);
    filter = pw_filter_new(connection.core(), TAP_NODE_DESCRIPTION, props);
    if (!filter) return platform::STATUS_UNSPECIFIED;
    static const pw_filter_events events = [] {
        pw_filter_events e{};
        e.version = PW_VERSION_FILTER_EVENTS;
        e.process = onProcess;
        return e;
    }();
    pw_filter_add_listener(filter, &filterListener, &events, this);
    const auto addPort = [this](const char* name, const char* channel) {
        return static_cast<Port*>(pw_filter_add_port(
            filter, PW_DIRECTION_INPUT, PW_FILTER_PORT_FLAG_MAP_BUFFERS, sizeof(Port),
            pw_properties_new(PW_KEY_FORMAT_DSP, DSP_FORMAT, PW_KEY_PORT_NAME, name, PW_KEY_AUDIO_CHANNEL, channel, nullptr),
            nullptr, 0));
    };
    left = addPort("input_FL", "FL");
    right = addPort("input_FR", "FR");
    const Port* clock = addPort("input_clock", CLOCK_CHANNEL);  // linked, never read
    if (!left || !right || !clock || pw_filter_connect(filter, PW_FILTER_FLAG_RT_PROCESS, nullptr, 0) < 0) {
        return platform::STATUS_UNSPECIFIED;
    }
    // The filter's node and its three ports, as the registry shows them.
    const bool ready = connection.runUntil(
        [this] {
            const std::uint32_t node = pw_filter_get_node_id(filter);
            if (node == SPA_ID_INVALID) return false;
            for (const GraphObject* port : portsOf(connection.graph(), node, false)) {
                if (channelOf(*port) == "FL") leftPortId = port->id;
                if (channelOf(*port) == "FR") rightPortId = port->id;
                if (channelOf(*port) == CLOCK_CHANNEL) clockPortId = port->id;
            }
            return leftPortId != 0 && rightPortId != 0 && clockPortId != 0;
        },
        CHANGE_TIMEOUT);
    if (!ready) return platform::STATUS_STOPPED;

    StreamMute::giveBackLeftovers(connection);
    if (plan.mute) {
        mute = std::make_unique<StreamMute>(connection);
        if (const hw::OSStatus status = mute->start(); status != hw::kAudioHardwareNoError) return status;
    }
    follow();
    return hw::kAudioHardwareNoError;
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
    if (!filter || leftPortId == 0) return;
    Graph& graph = connection.graph();
    // Links whose ports are gone went with them; those of a stream now excluded go.
    for (auto it = links.begin(); it != links.end();) {
        const GraphObject* output = graph.find(it->first.first);
        const std::optional<std::uint64_t> node = output ? output->number(PW_KEY_NODE_ID) : std::nullopt;
        const GraphObject* stream = node && *node <= UINT32_MAX ? graph.find(static_cast<std::uint32_t>(*node)) : nullptr;
        if (!output || !graph.find(it->first.second) || (stream && excluded(*stream))) {
            pw_proxy_destroy(it->second);
            it = links.erase(it);
        } else {
            ++it;
        }
    }
    for (const GraphObject* node : graph.ofType("Node")) {
        if (node->prop(PW_KEY_MEDIA_CLASS) != PLAYBACK_STREAM_CLASS || !node->described || excluded(*node)) continue;
        for (const GraphObject* port : portsOf(graph, node->id, true, false)) {
            const Side side = sideOf(channelOf(*port));
            if (side == Side::Left || side == Side::Both) link(*port, leftPortId);
            if (side == Side::Right || side == Side::Both) link(*port, rightPortId);
        }
        if (mute) mute->mute(*node);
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

void ProcessTap::onProcess(void* data, spa_io_position* position) {
    auto* tap = static_cast<ProcessTap*>(data);
    const std::uint64_t frames = position->clock.duration;
    if (frames == 0 || frames > UINT32_MAX) return;
    const auto count = static_cast<std::uint32_t>(frames);
    const auto* left = static_cast<const float*>(pw_filter_get_dsp_buffer(tap->left, count));
    const auto* right = static_cast<const float*>(pw_filter_get_dsp_buffer(tap->right, count));
    hw::AudioTimeStamp now{};
    now.mHostTime = position->clock.nsec;
    now.mFlags = hw::kAudioTimeStampHostTimeValid;
    hw::AudioBufferList output{0, {{0, 0, nullptr}}};
    for (std::uint32_t done = 0; done < count;) {
        const auto piece = static_cast<std::uint32_t>(std::min<std::size_t>(count - done, MAX_CYCLE_FRAMES));
        for (std::uint32_t i = 0; i < piece; ++i) {
            tap->mono[i] = ((left ? left[done + i] : 0.0f) + (right ? right[done + i] : 0.0f)) * 0.5f;
        }
        hw::AudioTimeStamp stamp = now;
        stamp.mSampleTime = tap->sampleTime + done;
        stamp.mFlags |= hw::kAudioTimeStampSampleTimeValid;
        hw::AudioBufferList input{1, {{1, static_cast<std::uint32_t>(piece * sizeof(float)), tap->mono.data()}}};
        tap->plan.proc.block(&now, &input, &stamp, &output, &now);
        done += piece;
    }
    tap->sampleTime += count;
}

}  // namespace zentavo::pipewire
