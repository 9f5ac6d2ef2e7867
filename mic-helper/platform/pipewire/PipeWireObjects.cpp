/*
 * Asks the server for objects, waits for its answer and picks out a node's ports. createObject
 * only sends the request, so the proxy it returns proves nothing until waitForGlobal has run the
 * connection's loop and seen the outcome. The proxy stays the caller's in every case, a timeout
 * included. portsOf reads the graph as it stands, and its pointers last only as long as the graph
 * keeps those objects.
 */
#include "PipeWireObjects.h"

#include <algorithm>

namespace zentavo::pipewire {

pw_proxy* createObject(Connection& connection, const char* factory, const char* type, std::uint32_t version,
                       const Properties& props) {
    pw_properties* properties = pw_properties_new(nullptr, nullptr);
    for (const auto& [key, value] : props) pw_properties_set(properties, key.c_str(), value.c_str());
    auto* proxy = static_cast<pw_proxy*>(pw_core_create_object(connection.core(), factory, type, version, &properties->dict, 0));
    pw_properties_free(properties);
    // Its id may be that of a destroyed proxy whose object the server refused.
    if (proxy) connection.forgetError(pw_proxy_get_id(proxy));
    return proxy;
}

std::optional<std::uint32_t> waitForGlobal(Connection& connection, pw_proxy* proxy, std::chrono::milliseconds timeout) {
    if (proxy == nullptr) return std::nullopt;
    struct Binding {
        std::optional<std::uint32_t> id;
        spa_hook listener{};
    } binding;
    // Shared by all calls; what belongs to one call travels through the listener's data pointer.
    static const pw_proxy_events events = [] {
        pw_proxy_events e{};
        e.version = PW_VERSION_PROXY_EVENTS;
        e.bound = [](void* data, std::uint32_t id) { static_cast<Binding*>(data)->id = id; };
        return e;
    }();
    pw_proxy_add_listener(proxy, &binding.listener, &events, &binding);
    const std::uint32_t proxyId = pw_proxy_get_id(proxy);
    // The bound event alone is not enough: callers look the id up in the graph next. An error ends
    // the wait early.
    const bool bound = connection.runUntil(
        [&] { return connection.errorFor(proxyId) || (binding.id && connection.graph().find(*binding.id)); }, timeout);
    // The hook lies on this stack frame, and the proxy outlives it.
    spa_hook_remove(&binding.listener);
    // An error also makes runUntil's condition true, hence the second look.
    if (!bound || connection.errorFor(proxyId)) return std::nullopt;
    return binding.id;
}

pw_proxy* createLink(Connection& connection, const GraphObject& outputPort, const GraphObject& inputPort, bool linger,
                     bool passive) {
    return createObject(connection, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK,
                        {{PW_KEY_LINK_OUTPUT_NODE, outputPort.prop(PW_KEY_NODE_ID).value_or("")},
                         {PW_KEY_LINK_OUTPUT_PORT, std::to_string(outputPort.id)},
                         {PW_KEY_LINK_INPUT_NODE, inputPort.prop(PW_KEY_NODE_ID).value_or("")},
                         {PW_KEY_LINK_INPUT_PORT, std::to_string(inputPort.id)},
                         {PW_KEY_OBJECT_LINGER, linger ? "true" : "false"},
                         {PW_KEY_LINK_PASSIVE, passive ? "true" : "false"}});
}

std::vector<const GraphObject*> portsOf(const Graph& graph, std::uint32_t node, bool output, std::optional<bool> monitor) {
    std::vector<const GraphObject*> ports;
    for (const GraphObject* port : graph.ofType("Port")) {
        if (port->number(PW_KEY_NODE_ID) != node) continue;
        if (port->prop(PW_KEY_PORT_DIRECTION) != (output ? "out" : "in")) continue;
        // A port without the property counts as no monitor: kept for false, dropped for true.
        if (monitor && (port->prop(PW_KEY_PORT_MONITOR) == "true") != *monitor) continue;
        ports.push_back(port);
    }
    std::stable_sort(ports.begin(), ports.end(), [](const GraphObject* a, const GraphObject* b) {
        // Compared as numbers, so port 10 follows port 2; equal keys keep the graph's ascending
        // ids.
        return a->number(PW_KEY_PORT_ID).value_or(a->id) < b->number(PW_KEY_PORT_ID).value_or(b->id);
    });
    return ports;
}

std::string channelOf(const GraphObject& port) { return port.prop(PW_KEY_AUDIO_CHANNEL).value_or(""); }

}  // namespace zentavo::pipewire
