#pragma once
// The PipeWire server's objects as this process knows them: a mirror of the registry kept up to
// date by its events. Nodes, clients and devices are bound so that their whole property sets
// are known (the registry announces only a few); ports and links are known from the registry
// alone; the "default" metadata is bound and its entries kept.
//
// Playback streams' formats are followed too (their channel counts), and so are the states of the
// links into capture streams (whether they carry audio yet).
//
// Everything here runs on the thread that runs the connection's loop.

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>


namespace zentavo::pipewire {

// Property keys of our own on the nodes this system creates.
// The UID of the device that a virtual microphone carries (its main sub-device).
inline constexpr char MAIN_SUB_DEVICE_KEY[] = "zentavo.main-sub-device";

struct GraphObject {
    std::uint32_t id = 0;
    std::string type;  // the interface type without its prefix: "Node", "Port", "Link", ...
    std::map<std::string, std::string, std::less<>> props;
    bool described = false;  // the full property set has arrived (bound objects only)
    // A playback stream's own format's channel count (what its process plays, before the server
    // converts it for the output), once the server has said.
    std::optional<std::uint32_t> formatChannels;
    // A link into a capture stream: whether it carries audio (its state is active), as the server
    // last said. False for every other link, which is not followed.
    bool linkActive = false;

    std::optional<std::string> prop(std::string_view key) const;
    // A numeric property; absent when it is missing or not a number.
    std::optional<std::uint64_t> number(std::string_view key) const;
};

class Graph {
public:
    explicit Graph(pw_registry* registry);
    ~Graph();
    Graph(const Graph&) = delete;
    Graph& operator=(const Graph&) = delete;

    const GraphObject* find(std::uint32_t id) const;
    // The objects of one type (without prefix), in ascending id.
    std::vector<const GraphObject*> ofType(std::string_view type) const;
    // Whether every bound object has sent its properties.
    bool complete() const;

    // An entry of the "default" metadata on subject 0 (its JSON value), if set.
    std::optional<std::string> defaultEntry(std::string_view key) const;
    // An entry of the "default" metadata about an object (a stream's target, say), if set.
    struct MetadataEntry {
        std::string value;
        std::optional<std::string> type;
        bool operator==(const MetadataEntry&) const = default;
    };
    std::optional<MetadataEntry> objectEntry(std::uint32_t subject, std::string_view key) const;
    // The objects that have an entry with this key.
    std::vector<std::uint32_t> subjectsWith(std::string_view key) const;
    // The node of the default output device, if there is one.
    const GraphObject* defaultSink() const;
    // The "default" metadata to write to; null where the server has none (no session manager).
    pw_metadata* defaultMetadata() const { return metadata; }

    // The name (UID) of the default input or output device, as the "default" metadata holds it.
    std::optional<std::string> defaultDeviceName(bool input) const;

    // Called after every change the registry or a bound object reports.
    void setOnChange(std::function<void()> callback) { onChange = std::move(callback); }

private:
    struct Bound;

    static void onGlobal(void* data, std::uint32_t id, std::uint32_t permissions, const char* type,
                         std::uint32_t version, const spa_dict* props);
    static void onGlobalRemove(void* data, std::uint32_t id);
    void bind(GraphObject& object, const char* type, std::uint32_t version);
    // Whether a link goes into a capture stream (a recorder's or a tap's node).
    bool intoCaptureStream(const GraphObject& link) const;
    void changed();

    pw_registry* registry;
    spa_hook registryListener{};
    std::map<std::uint32_t, std::unique_ptr<GraphObject>> objects;
    std::map<std::uint32_t, std::unique_ptr<Bound>> bound;
    pw_metadata* metadata = nullptr;
    std::uint32_t metadataId = 0;
    spa_hook metadataListener{};
    std::map<std::string, std::string, std::less<>> defaults;
    // Entries about other subjects; the server drops them with their subject.
    std::map<std::uint32_t, std::map<std::string, MetadataEntry, std::less<>>> objectEntries;
    std::function<void()> onChange;
};

// The media classes of the nodes that are audio devices, and which of them record.
bool isAudioDevice(const GraphObject& node);
bool capturesAudio(const GraphObject& node);
// The node's name (its UID), if it has one.
std::optional<std::string> nodeName(const GraphObject& node);

}  // namespace zentavo::pipewire
