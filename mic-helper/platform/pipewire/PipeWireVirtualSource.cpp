#include "PipeWireVirtualSource.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>
#include <vector>

#include "PipeWireObjects.h"
#include "SessionManager.h"
#include "kit/Statuses.h"

namespace zentavo::pipewire {

namespace {

constexpr char CREATION_LOCK_FILE[] = "zentavo-virtual-mic.lock";
constexpr std::chrono::milliseconds CREATION_LOCK_WAIT{5000};
constexpr std::chrono::milliseconds CREATION_LOCK_RETRY{10};
// node.passive for a node whose input ports only are passive (its outputs, which recorders read,
// keep it running).
constexpr char PASSIVE_INPUTS[] = "in";

// The device node named `uid`, if the graph has one.
const GraphObject* deviceNamed(Graph& graph, const std::string& uid) {
    for (const GraphObject* node : graph.ofType("Node")) {
        if (isAudioDevice(*node) && nodeName(*node) == uid) return node;
    }
    return nullptr;
}

// What a device plays out to whoever listens: a sink's monitor ports, or a source's outputs.
std::vector<const GraphObject*> outputsOf(Graph& graph, const GraphObject& device) {
    std::vector<const GraphObject*> monitors = portsOf(graph, device.id, true, true);
    // A sink's ordinary outputs are its monitors, so the plain output list is used only when no
    // monitor port is found, as with a source.
    return monitors.empty() ? portsOf(graph, device.id, true) : monitors;
}

std::string positionOf(const std::vector<const GraphObject*>& ports) {
    std::string position = "[";
    for (const GraphObject* port : ports) {
        const std::string channel = channelOf(*port);
        position += ' ';
        position += channel.empty() ? "MONO" : channel;
    }
    return position + " ]";
}

}  // namespace

hw::OSStatus createVirtualSource(Connection& connection, const VirtualSourceSpec& spec, hw::AudioObjectID& id) {
    Graph& graph = connection.graph();
    const GraphObject* carried = deviceNamed(graph, spec.carriedUid);
    if (!carried) return platform::STATUS_BAD_DEVICE;
    const std::uint32_t carriedId = carried->id;
    const std::vector<const GraphObject*> outputs = outputsOf(graph, *carried);
    if (outputs.empty()) return platform::STATUS_BAD_DEVICE;

    // Its links from the carried device are passive where the session manager copes with them:
    // then neither the virtual microphone nor the device it carries runs (and wakes the machine)
    // for them while nobody records it. Elsewhere (WirePlumber 0.4, or a session manager that
    // does not say what it is) both ends run while the virtual microphone exists.
    const bool passive = passiveLinksAllowed(graph);
    Properties props = {{"factory.name", "support.null-audio-sink"},
                        {PW_KEY_NODE_NAME, spec.uid},
                        {PW_KEY_NODE_DESCRIPTION, spec.name},
                        {PW_KEY_MEDIA_CLASS, "Audio/Source/Virtual"},
                        {PW_KEY_PRIORITY_SESSION, "0"},
                        {"audio.position", positionOf(outputs)},
                        {MAIN_SUB_DEVICE_KEY, spec.carriedUid},
                        {PW_KEY_OBJECT_LINGER, "true"}};
    // PipeWire from 0.3.68 on ignores a client's word that a link is passive (unless its link
    // factory is told to take it) and asks the nodes instead: passive inputs make the links into
    // them passive. Earlier ones take the link's own property, set on each link below.
    if (passive) props[PW_KEY_NODE_PASSIVE] = PASSIVE_INPUTS;
    pw_proxy* node = createObject(connection, "adapter", PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, props);
    const std::optional<std::uint32_t> made = waitForGlobal(connection, node, CHANGE_TIMEOUT);
    if (node) pw_proxy_destroy(node);  // the node lingers; this process needs no handle on it
    if (!made) return platform::STATUS_UNSPECIFIED;

    // Its inputs appear with it; each output of the carried device feeds the input of its place.
    const std::size_t count = outputs.size();
    std::vector<std::uint32_t> inputs, sources;
    const bool ready = connection.runUntil(
        [&] {
            inputs.clear();
            for (const GraphObject* port : portsOf(connection.graph(), *made, false)) inputs.push_back(port->id);
            return inputs.size() >= count;
        },
        CHANGE_TIMEOUT);
    if (const GraphObject* stillThere = connection.graph().find(carriedId)) {
        for (const GraphObject* port : outputsOf(connection.graph(), *stillThere)) sources.push_back(port->id);
    }
    if (!ready || sources.size() < count) {
        destroyVirtualSource(connection, *made);
        return platform::STATUS_UNSPECIFIED;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const GraphObject* source = connection.graph().find(sources[i]);
        const GraphObject* input = connection.graph().find(inputs[i]);
        pw_proxy* link = source && input ? createLink(connection, *source, *input, true, passive) : nullptr;
        const bool linked = waitForGlobal(connection, link, CHANGE_TIMEOUT).has_value();
        if (link) pw_proxy_destroy(link);
        if (!linked) {
            destroyVirtualSource(connection, *made);
            return platform::STATUS_UNSPECIFIED;
        }
    }
    id = *made;
    return hw::kAudioHardwareNoError;
}

CreationLock CreationLock::take(const std::string& folder) {
    if (folder.empty()) return CreationLock(-1);
    const std::string path = folder + "/" + CREATION_LOCK_FILE;
    // Close-on-exec keeps a program started meanwhile from inheriting the descriptor and holding
    // the lock on; a symbolic link at this path is refused.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return CreationLock(-1);
    const auto deadline = std::chrono::steady_clock::now() + CREATION_LOCK_WAIT;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Only a lock held elsewhere or an interrupted call is tried again, every 10 ms for up to
        // 5 s. Otherwise the loop ends and the descriptor is returned without the lock.
        if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(CREATION_LOCK_RETRY);
    }
    return CreationLock(fd);
}

// The moved-from object is left with -1, so the descriptor is closed once.
CreationLock::CreationLock(CreationLock&& other) noexcept : fd(std::exchange(other.fd, -1)) {}

CreationLock::~CreationLock() {
    if (fd >= 0) ::close(fd);  // lets go of the lock
}

hw::OSStatus destroyVirtualSource(Connection& connection, hw::AudioObjectID id) {
    Graph& graph = connection.graph();
    const GraphObject* node = graph.find(id);
    if (!node || node->type != "Node") return platform::STATUS_BAD_OBJECT;
    // The property set at creation marks a node as a virtual source; a node without it is refused,
    // so a real device's id cannot be destroyed here.
    if (!node->prop(MAIN_SUB_DEVICE_KEY)) return platform::STATUS_ILLEGAL_OPERATION;
    pw_registry_destroy(connection.registryProxy(), id);
    // Success is reported only once the node has left this client's graph, so a lookup afterwards
    // no longer finds it.
    if (!connection.runUntil([&] { return connection.graph().find(id) == nullptr; }, CHANGE_TIMEOUT)) {
        return platform::STATUS_UNSPECIFIED;
    }
    return hw::kAudioHardwareNoError;
}

}  // namespace zentavo::pipewire
