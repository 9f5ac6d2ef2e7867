/*
 * Keeps a local copy of the server's object graph, filled by events and read through lookups. The
 * registry announces an object, onGlobal stores it and binds the kinds whose details matter, and
 * later info, param and metadata events fill in the stored entry by id. Each handler updates the
 * mirror first and then calls changed(), so whoever listens on onChange reads the new state.
 * Nothing here locks: events arrive while the connection's loop is iterated, so lookups belong on
 * that same thread. The graph uses the registry it is given without destroying it, and has to go
 * before the registry and the core do.
 */
#include "PipeWireGraph.h"

#include <nlohmann/json.hpp>
#include <spa/param/audio/format-utils.h>
#include <spa/param/format-utils.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace zentavo::pipewire {

namespace {

// Cut off the announced type, so "PipeWire:Interface:Node" is stored and searched for as "Node".
constexpr std::string_view INTERFACE_PREFIX = "PipeWire:Interface:";
constexpr char DEFAULT_METADATA_NAME[] = "default";
constexpr char DEFAULT_SOURCE_KEY[] = "default.audio.source";
constexpr char DEFAULT_SINK_KEY[] = "default.audio.sink";
// Nodes of this class get a format subscription in bind(); nodes of the next one decide which
// links are bound (intoCaptureStream).
constexpr char PLAYBACK_STREAM_CLASS[] = "Stream/Output/Audio";
constexpr char CAPTURE_STREAM_CLASS[] = "Stream/Input/Audio";

// The channel count of a raw audio format, if `param` is one.
std::optional<std::uint32_t> channelsOf(const spa_pod* param) {
    // No param, a format that is not raw audio and a channel count of 0 all give nullopt, which
    // formatIs stores as "no format known".
    std::uint32_t mediaType = 0, mediaSubtype = 0;
    if (param == nullptr || spa_format_parse(param, &mediaType, &mediaSubtype) < 0) return std::nullopt;
    if (mediaType != SPA_MEDIA_TYPE_audio || mediaSubtype != SPA_MEDIA_SUBTYPE_raw) return std::nullopt;
    spa_audio_info_raw info{};
    if (spa_format_audio_raw_parse(param, &info) < 0 || info.channels == 0) return std::nullopt;
    return info.channels;
}

// Copies the strings, because the library's dictionary is only good for the length of the
// callback. A null dictionary gives an empty map, and the transparent std::less<> lets prop()
// search by string_view without building a string.
std::map<std::string, std::string, std::less<>> toMap(const spa_dict* dict) {
    std::map<std::string, std::string, std::less<>> result;
    if (dict == nullptr) return result;
    const spa_dict_item* item;
    spa_dict_for_each(item, dict) {
        if (item->key != nullptr && item->value != nullptr) result[item->key] = item->value;
    }
    return result;
}

// The "name" member of a default-device metadata value ({"name": "alsa_output..."}).
std::optional<std::string> defaultName(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    // With exceptions turned off, malformed text gives a discarded value that is no object, so the
    // test below turns it into nullopt. The contains() test has to come before parsed["name"],
    // since reading a missing key of a const object is undefined.
    const nlohmann::json parsed = nlohmann::json::parse(*value, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("name") || !parsed["name"].is_string()) return std::nullopt;
    return parsed["name"].get<std::string>();
}

}  // namespace

std::optional<std::string> GraphObject::prop(std::string_view key) const {
    const auto found = props.find(key);
    if (found == props.end()) return std::nullopt;
    return found->second;
}

// Accepts the property only if the whole text is an unsigned decimal number: "42" gives 42, while
// "42x", "-1", " 42", an empty text and a value past 64 bits give nullopt. The result can exceed
// 32 bits, so callers check the range before using it as an object id.
std::optional<std::uint64_t> GraphObject::number(std::string_view key) const {
    const auto found = props.find(key);
    if (found == props.end()) return std::nullopt;
    std::uint64_t value = 0;
    const std::string& text = found->second;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Streams of applications, such as "Stream/Output/Audio", are not devices. A node without a media
// class matches nothing, as an empty optional equals no string.
bool isAudioDevice(const GraphObject& node) {
    const std::optional<std::string> mediaClass = node.prop(PW_KEY_MEDIA_CLASS);
    return mediaClass == "Audio/Sink" || mediaClass == "Audio/Sink/Virtual" || mediaClass == "Audio/Source" ||
           mediaClass == "Audio/Source/Virtual" || mediaClass == "Audio/Duplex";
}

// The classes of isAudioDevice without the two sinks: a sink does not count as recording, although
// its monitor can be captured.
bool capturesAudio(const GraphObject& node) {
    const std::optional<std::string> mediaClass = node.prop(PW_KEY_MEDIA_CLASS);
    return mediaClass == "Audio/Source" || mediaClass == "Audio/Source/Virtual" || mediaClass == "Audio/Duplex";
}

std::optional<std::string> nodeName(const GraphObject& node) { return node.prop(PW_KEY_NODE_NAME); }

// A bound object: the proxy, its listeners, and which mirror entry its events fill.
struct Graph::Bound {
    Graph* graph = nullptr;
    std::uint32_t id = 0;
    pw_proxy* proxy = nullptr;
    spa_hook objectListener{};

    // The hook is linked into a list that the proxy holds, so it is taken out while the proxy
    // still exists; the other way round, the removal could write to freed memory.
    ~Bound() {
        spa_hook_remove(&objectListener);
        pw_proxy_destroy(proxy);
    }

    // Looks the entry up by id instead of holding a pointer, so an event for an object that has
    // left the mirror does nothing. An unchanged count returns early, so a repeated format does
    // not set off onChange.
    void formatIs(std::optional<std::uint32_t> channels) {
        const auto found = graph->objects.find(id);
        if (found == graph->objects.end() || found->second->formatChannels == channels) return;
        found->second->formatChannels = channels;
        graph->changed();
    }

    // Only the active state counts: a link that goes from negotiating to paused stays "not active"
    // and reports nothing, and the step from paused to active reports one change.
    void linkStateIs(pw_link_state state) {
        const auto found = graph->objects.find(id);
        const bool active = state == PW_LINK_STATE_ACTIVE;
        if (found == graph->objects.end() || found->second->linkActive == active) return;
        found->second->linkActive = active;
        graph->changed();
    }

    // Merges into what the registry announced: a key in both takes the new value, and a key
    // missing from this event keeps its old one. Setting described is what complete() waits for.
    void described(const spa_dict* props) {
        const auto found = graph->objects.find(id);
        if (found == graph->objects.end()) return;
        for (auto& [key, value] : toMap(props)) found->second->props[key] = std::move(value);
        found->second->described = true;
        graph->changed();
    }
};

Graph::Graph(pw_registry* registry) : registry(registry) {
    // The library keeps a pointer to the event table, not a copy, so the table must outlive the
    // listener; being static, one table serves for the whole run. The tables in onGlobal and
    // bind() are static for the same reason.
    static const pw_registry_events events = [] {
        pw_registry_events e{};
        e.version = PW_VERSION_REGISTRY_EVENTS;
        e.global = onGlobal;
        e.global_remove = onGlobalRemove;
        return e;
    }();
    pw_registry_add_listener(registry, &registryListener, &events, this);
}

Graph::~Graph() {
    spa_hook_remove(&registryListener);
    // Destroys the bound proxies here, while the core they belong to is still connected;
    // Connection's destructor resets the graph first for this.
    bound.clear();
    if (metadata) {
        spa_hook_remove(&metadataListener);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(metadata));
    }
}

void Graph::onGlobal(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t version,
                     const spa_dict* props) {
    auto* graph = static_cast<Graph*>(data);
    std::string_view interface = type ? type : "";
    if (!interface.starts_with(INTERFACE_PREFIX)) return;
    interface.remove_prefix(INTERFACE_PREFIX.size());
    auto object = std::make_unique<GraphObject>();
    object->id = id;
    object->type = std::string(interface);
    object->props = toMap(props);
    // The object lives on the heap, so this reference stays good when the pointer moves into the
    // map. It goes into the map before bind() because Bound's handlers find it there by id.
    GraphObject& added = *object;
    graph->objects[id] = std::move(object);
    if (interface == "Node") {
        // Binds with the lower of the server's interface version and the one this code was built
        // against, so neither side is asked for events or methods it does not know.
        graph->bind(added, PW_TYPE_INTERFACE_Node, std::min<std::uint32_t>(version, PW_VERSION_NODE));
    } else if (interface == "Client") {
        graph->bind(added, PW_TYPE_INTERFACE_Client, std::min<std::uint32_t>(version, PW_VERSION_CLIENT));
    } else if (interface == "Device") {
        graph->bind(added, PW_TYPE_INTERFACE_Device, std::min<std::uint32_t>(version, PW_VERSION_DEVICE));
    } else if (interface == "Link" && graph->intoCaptureStream(added)) {
        // The input node is looked up in the mirror, so a link is bound only if that node was
        // announced before it. Other links are still stored, but without state updates.
        graph->bind(added, PW_TYPE_INTERFACE_Link, std::min<std::uint32_t>(version, PW_VERSION_LINK));
    } else if (interface == "Metadata" && added.prop(PW_KEY_METADATA_NAME) == DEFAULT_METADATA_NAME && !graph->metadata) {
        // The first metadata object named "default" is taken and others are passed over until it
        // is removed (onGlobalRemove).
        graph->metadata = static_cast<pw_metadata*>(pw_registry_bind(graph->registry, id, PW_TYPE_INTERFACE_Metadata,
                                                                    std::min<std::uint32_t>(version, PW_VERSION_METADATA), 0));
        graph->metadataId = id;
        static const pw_metadata_events events = [] {
            pw_metadata_events e{};
            e.version = PW_VERSION_METADATA_EVENTS;
            // A null key clears a whole subject, a null value removes one key, and anything else
            // sets the key. Subject PW_ID_CORE holds the defaults and goes to `defaults`; entries
            // about single objects go to objectEntries under the object's id.
            e.property = [](void* data, std::uint32_t subject, const char* key, const char* type, const char* value) {
                auto* graph = static_cast<Graph*>(data);
                if (key == nullptr) {
                    // Every entry of the subject is gone (of every subject, for subject PW_ID_ANY).
                    if (subject == PW_ID_CORE || subject == PW_ID_ANY) graph->defaults.clear();
                    if (subject == PW_ID_ANY) graph->objectEntries.clear();
                    else graph->objectEntries.erase(subject);
                } else if (subject == PW_ID_CORE) {
                    if (value == nullptr) graph->defaults.erase(key);
                    else graph->defaults[key] = value;
                } else if (value == nullptr) {
                    // Uses find() so that removing a key from an unknown subject does not create
                    // an empty entry for it.
                    if (const auto found = graph->objectEntries.find(subject); found != graph->objectEntries.end()) {
                        found->second.erase(std::string(key));
                    }
                } else {
                    // A missing type is kept as nullopt, apart from an empty one.
                    graph->objectEntries[subject][key] = {value, type ? std::optional<std::string>(type) : std::nullopt};
                }
                graph->changed();
                return 0;
            };
            return e;
        }();
        pw_metadata_add_listener(graph->metadata, &graph->metadataListener, &events, graph);
    }
    graph->changed();
}

void Graph::onGlobalRemove(void* data, std::uint32_t id) {
    auto* graph = static_cast<Graph*>(data);
    graph->bound.erase(id);
    graph->objects.erase(id);
    // Ids are reused, so entries left behind would be taken for those of the next object that gets
    // this id.
    graph->objectEntries.erase(id);
    // metadataId keeps its old value after the metadata object is gone, so the pointer is tested
    // too: another object that reuses the id can then come and go without reaching a destroyed
    // proxy.
    if (id == graph->metadataId && graph->metadata) {
        spa_hook_remove(&graph->metadataListener);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(graph->metadata));
        graph->metadata = nullptr;
        graph->defaults.clear();
        graph->objectEntries.clear();
    }
    graph->changed();
}

void Graph::bind(GraphObject& object, const char* type, std::uint32_t version) {
    // On the heap because the library holds the addresses of the hook and of the Bound itself as
    // callback data; moving the unique_ptr into `bound` leaves both in place.
    auto binding = std::make_unique<Bound>();
    binding->graph = this;
    binding->id = object.id;
    binding->proxy = static_cast<pw_proxy*>(pw_registry_bind(registry, object.id, type, version, 0));
    if (binding->proxy == nullptr) {
        object.described = true;  // nothing more will come; the registry's properties are all
        return;
    }
    const std::string_view kind = object.type;
    if (kind == "Node") {
        static const pw_node_events events = [] {
            pw_node_events e{};
            e.version = PW_VERSION_NODE_EVENTS;
            e.info = [](void* data, const pw_node_info* info) {
                // Info events also report other changes, such as state. Without the PROPS bit the
                // properties are not read, and the object does not count as described.
                if (info->change_mask & PW_NODE_CHANGE_MASK_PROPS) static_cast<Bound*>(data)->described(info->props);
            };
            e.param = [](void* data, int, std::uint32_t id, std::uint32_t, std::uint32_t, const spa_pod* param) {
                if (id == SPA_PARAM_Format) static_cast<Bound*>(data)->formatIs(channelsOf(param));
            };
            return e;
        }();
        pw_proxy_add_object_listener(binding->proxy, &binding->objectListener, &events, binding.get());
        // A playback stream's format, as it is now and whenever it changes: the registry names
        // the class of a node as it announces it.
        if (object.prop(PW_KEY_MEDIA_CLASS) == PLAYBACK_STREAM_CLASS) {
            std::uint32_t formatParam = SPA_PARAM_Format;
            pw_node_subscribe_params(reinterpret_cast<pw_node*>(binding->proxy), &formatParam, 1);
        }
    } else if (kind == "Client") {
        static const pw_client_events events = [] {
            pw_client_events e{};
            e.version = PW_VERSION_CLIENT_EVENTS;
            e.info = [](void* data, const pw_client_info* info) {
                if (info->change_mask & PW_CLIENT_CHANGE_MASK_PROPS) static_cast<Bound*>(data)->described(info->props);
            };
            return e;
        }();
        pw_proxy_add_object_listener(binding->proxy, &binding->objectListener, &events, binding.get());
    } else if (kind == "Link") {
        static const pw_link_events events = [] {
            pw_link_events e{};
            e.version = PW_VERSION_LINK_EVENTS;
            e.info = [](void* data, const pw_link_info* info) {
                auto* bound = static_cast<Bound*>(data);
                // One event can carry both changes, and each then makes its own call to onChange.
                if (info->change_mask & PW_LINK_CHANGE_MASK_PROPS) bound->described(info->props);
                if (info->change_mask & PW_LINK_CHANGE_MASK_STATE) bound->linkStateIs(info->state);
            };
            return e;
        }();
        pw_proxy_add_object_listener(binding->proxy, &binding->objectListener, &events, binding.get());
    } else {
        static const pw_device_events events = [] {
            pw_device_events e{};
            e.version = PW_VERSION_DEVICE_EVENTS;
            e.info = [](void* data, const pw_device_info* info) {
                if (info->change_mask & PW_DEVICE_CHANGE_MASK_PROPS) static_cast<Bound*>(data)->described(info->props);
            };
            return e;
        }();
        pw_proxy_add_object_listener(binding->proxy, &binding->objectListener, &events, binding.get());
    }
    // Erasing or replacing this entry is what ends the binding, through Bound's destructor.
    bound[object.id] = std::move(binding);
}

bool Graph::intoCaptureStream(const GraphObject& link) const {
    const std::optional<std::uint64_t> input = link.number(PW_KEY_LINK_INPUT_NODE);
    // The range test keeps the cast from wrapping: 4294967296 would otherwise become 0 and find
    // the wrong object.
    const GraphObject* node = input && *input <= UINT32_MAX ? find(static_cast<std::uint32_t>(*input)) : nullptr;
    return node != nullptr && node->prop(PW_KEY_MEDIA_CLASS) == CAPTURE_STREAM_CLASS;
}

// onChange may be unset, in which case events only update the mirror. It runs inside the event
// handler, before the loop goes on to the next event.
void Graph::changed() {
    if (onChange) onChange();
}

// The pointer is good until the object is removed or its id is announced again, both of which
// happen while the loop runs, so do not keep it across an iteration.
const GraphObject* Graph::find(std::uint32_t id) const {
    const auto found = objects.find(id);
    return found == objects.end() ? nullptr : found->second.get();
}

std::vector<const GraphObject*> Graph::ofType(std::string_view type) const {
    std::vector<const GraphObject*> result;
    for (const auto& [id, object] : objects) {
        if (object->type == type) result.push_back(object.get());
    }
    return result;
}

// True once the bound objects have had their first properties, and also when nothing is bound.
// Objects that are not bound do not count, nor does the metadata. Connection::open repeats round
// trips until this holds: the first brings the announcements, whose handlers send the binds, and a
// later one brings the answers.
bool Graph::complete() const {
    return std::all_of(bound.begin(), bound.end(), [this](const auto& entry) {
        const GraphObject* object = find(entry.first);
        return object == nullptr || object->described;
    });
}

std::optional<std::string> Graph::defaultEntry(std::string_view key) const {
    const auto found = defaults.find(key);
    if (found == defaults.end()) return std::nullopt;
    return found->second;
}

// Returns a copy, so the result outlasts a later change or removal of the entry.
std::optional<Graph::MetadataEntry> Graph::objectEntry(std::uint32_t subject, std::string_view key) const {
    const auto entries = objectEntries.find(subject);
    if (entries == objectEntries.end()) return std::nullopt;
    const auto found = entries->second.find(key);
    if (found == entries->second.end()) return std::nullopt;
    return found->second;
}

std::vector<std::uint32_t> Graph::subjectsWith(std::string_view key) const {
    std::vector<std::uint32_t> subjects;
    for (const auto& [subject, entries] : objectEntries) {
        // A subject whose last key was removed stays in the map with no entries, so the key itself
        // is tested, not just the subject.
        if (entries.contains(key)) subjects.push_back(subject);
    }
    return subjects;
}

// Null when no default is set, when its value cannot be read, or when no audio device in the
// mirror has that name, as when the metadata names a node that has not been announced yet.
const GraphObject* Graph::defaultSink() const {
    const std::optional<std::string> name = defaultName(defaultEntry(DEFAULT_SINK_KEY));
    if (!name) return nullptr;
    for (const GraphObject* node : ofType("Node")) {
        if (nodeName(*node) == name && isAudioDevice(*node)) return node;
    }
    return nullptr;
}

// Gives the name as the metadata has it, whether or not such a node exists; deviceModelOf matches
// it against its devices and answers kAudioObjectUnknown when none fits.
std::optional<std::string> Graph::defaultDeviceName(bool input) const {
    return defaultName(defaultEntry(input ? DEFAULT_SOURCE_KEY : DEFAULT_SINK_KEY));
}

}  // namespace zentavo::pipewire
