#pragma once
// Making objects in the PipeWire server through its factories ("adapter" for nodes,
// "link-factory" for links) and finding the ports of a node.

#include <pipewire/pipewire.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "PipeWireConnection.h"

namespace zentavo::pipewire {

using Properties = std::map<std::string, std::string>;

// Asks the server to make an object; the proxy, or null when the request cannot be sent.
pw_proxy* createObject(Connection& connection, const char* factory, const char* type, std::uint32_t version,
                       const Properties& props);

// Waits until `proxy` is bound to a global and that global is in the graph; its id, or absent
// when the server refused the object or `timeout` passed.
std::optional<std::uint32_t> waitForGlobal(Connection& connection, pw_proxy* proxy, std::chrono::milliseconds timeout);

// A link from an output port to an input port (of the nodes given); the proxy, or null. A passive
// link carries audio only while its ends run for other reasons: it keeps neither running.
pw_proxy* createLink(Connection& connection, const GraphObject& outputPort, const GraphObject& inputPort, bool linger,
                     bool passive = false);

// The node's ports in one direction, in port order; monitor ports only (or never) as asked.
std::vector<const GraphObject*> portsOf(const Graph& graph, std::uint32_t node, bool output,
                                        std::optional<bool> monitor = std::nullopt);

// The channel a port carries ("FL", "MONO", ...), empty when it does not say.
std::string channelOf(const GraphObject& port);

}  // namespace zentavo::pipewire
