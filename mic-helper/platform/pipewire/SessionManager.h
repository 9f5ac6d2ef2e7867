#pragma once
// What the session manager on the server copes with, from what it says of itself on its client.
//
// WirePlumber's daemon marks its client with "wireplumber.daemon" = true. From 0.5 on it also
// gives its version there ("application.version", e.g. "0.5.8"); 0.4 (Debian 12's 0.4.13) gives
// none. Both come only with the bound client's own properties, not with the registry's
// announcement of it (which carries a few keys, such as the application's name).

#include <optional>
#include <string_view>
#include <utility>

#include "PipeWireGraph.h"

namespace zentavo::pipewire {

// The major and minor numbers at the start of a version ("0.5.8" gives 0 and 5), if it has them.
std::optional<std::pair<unsigned, unsigned>> majorMinor(std::string_view version);

// Whether this client is a session manager that copes with passive links to the nodes of ours it
// manages: WirePlumber's daemon, at 0.5 or later. WirePlumber suspends a node a while after it
// goes idle, which a virtual microphone does through passive links once nobody records it; up to
// 0.4.14 it then crashed (in libwireplumber) when the node had been removed meanwhile. Since 0.4
// never says its version, the 0.4 releases that mended it cannot be told apart and count as not
// coping.
bool copesWithPassiveLinks(const GraphObject& client);

// Whether a client of the graph is such a session manager.
bool passiveLinksAllowed(const Graph& graph);

}  // namespace zentavo::pipewire
