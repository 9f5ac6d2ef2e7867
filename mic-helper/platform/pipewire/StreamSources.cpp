#include "StreamSources.h"

#include <pipewire/keys.h>

#include <optional>
#include <string>

#include "PipeWireObjects.h"

namespace zentavo::pipewire {

namespace {

constexpr char LINK_GROUP_KEY[] = "node.link-group";
constexpr char CAPTURE_SINK_KEY[] = "stream.capture.sink";
constexpr char CAPTURE_STREAM_CLASS[] = "Stream/Input/Audio";

bool isSink(const GraphObject& node) { return node.prop(PW_KEY_MEDIA_CLASS).value_or("").starts_with("Audio/Sink"); }

// Whether a capture stream records a sink's monitor: it asked for one, or it is linked from one.
bool recordsASinkMonitor(const Graph& graph, const GraphObject& capture) {
    if (capture.prop(CAPTURE_SINK_KEY) == "true") return true;
    for (const GraphObject* link : graph.ofType("Link")) {
        if (link->number(PW_KEY_LINK_INPUT_NODE) != capture.id) continue;
        const std::optional<std::uint64_t> port = link->number(PW_KEY_LINK_OUTPUT_PORT);
        const GraphObject* output = port && *port <= UINT32_MAX ? graph.find(static_cast<std::uint32_t>(*port)) : nullptr;
        if (output && output->prop(PW_KEY_PORT_MONITOR) == "true") return true;
    }
    return false;
}

}  // namespace

bool carriesOtherStreams(const Graph& graph, const GraphObject& stream) {
    const std::optional<std::string> group = stream.prop(LINK_GROUP_KEY);
    if (!group || group->empty()) return false;
    for (const GraphObject* node : graph.ofType("Node")) {
        // The other side may be this node, its properties not here yet: counted as carrying
        // others until they are, so that a filter's output is never heard (nor muted) meanwhile.
        if (!node->described) return true;
        if (node->id == stream.id || node->prop(LINK_GROUP_KEY) != group) continue;
        if (isSink(*node)) return true;
        if (node->prop(PW_KEY_MEDIA_CLASS) == CAPTURE_STREAM_CLASS && recordsASinkMonitor(graph, *node)) return true;
    }
    return false;
}

}  // namespace zentavo::pipewire
