#include "PipeWireDeviceModel.h"

#include <algorithm>

#include "StreamMute.h"

namespace zentavo::pipewire {

namespace {

// How a node's device is attached, from what the node and its device say.
std::uint32_t transportType(const GraphObject& node, const GraphObject* device) {
    // The node's own value wins; the device is asked only when the node lacks the key.
    const auto either = [&](std::string_view key) {
        if (std::optional<std::string> value = node.prop(key)) return value;
        return device ? device->prop(key) : std::nullopt;
    };
    const std::string mediaClass = node.prop(PW_KEY_MEDIA_CLASS).value_or("");
    const bool isVirtual = mediaClass.ends_with("/Virtual") || node.prop(PW_KEY_NODE_VIRTUAL) == "true" ||
                           node.prop(PW_KEY_FACTORY_NAME) == "support.null-audio-sink";
    const std::optional<std::string> api = either(PW_KEY_DEVICE_API);
    // Tested before the api, so a virtual node stays virtual whatever api it names. A node with
    // neither a device nor an api has no hardware behind it and counts as virtual too.
    if (isVirtual || (!device && !api)) return hw::kAudioDeviceTransportTypeVirtual;
    if (api == "bluez5") return hw::kAudioDeviceTransportTypeBluetooth;
    if (api == "alsa") {
        return either(PW_KEY_DEVICE_BUS) == "usb" ? hw::kAudioDeviceTransportTypeUSB : hw::kAudioDeviceTransportTypeBuiltIn;
    }
    return hw::kAudioDeviceTransportTypeUnknown;
}

}  // namespace

platform::DeviceModel deviceModelOf(const Graph& graph) {
    platform::DeviceModel model;
    std::vector<const GraphObject*> nodes;
    for (const GraphObject* node : graph.ofType("Node")) {
        // A muting capture's sink is no device of the user's: it lives only while the capture does.
        if (isAudioDevice(*node) && nodeName(*node) != MUTE_SINK_NAME) nodes.push_back(node);
    }
    // Creation order: a node's serial grows with every new object, unlike its id, which is reused.
    std::stable_sort(nodes.begin(), nodes.end(), [](const GraphObject* a, const GraphObject* b) {
        return a->number(PW_KEY_OBJECT_SERIAL).value_or(a->id) < b->number(PW_KEY_OBJECT_SERIAL).value_or(b->id);
    });
    const auto idOfName = [&nodes](const std::optional<std::string>& name) {
        for (const GraphObject* node : nodes) {
            if (name && nodeName(*node) == name) return node->id;
        }
        return hw::kAudioObjectUnknown;
    };
    for (const GraphObject* node : nodes) {
        platform::ModelDevice device;
        device.id = node->id;
        if (const std::optional<std::string> name = nodeName(*node)) device.uid = platform::ModelText::of(*name);
        std::optional<std::string> label = node->prop(PW_KEY_NODE_DESCRIPTION);
        if (!label) label = node->prop(PW_KEY_NODE_NICK);
        if (!label) label = nodeName(*node);
        if (label) device.name = platform::ModelText::of(*label);
        device.inputBuffers = capturesAudio(*node) ? 1 : 0;
        const std::optional<std::uint64_t> deviceId = node->number(PW_KEY_DEVICE_ID);
        const GraphObject* owner = deviceId && *deviceId <= UINT32_MAX ? graph.find(static_cast<std::uint32_t>(*deviceId)) : nullptr;
        device.transportType = transportType(*node, owner);
        if (const std::optional<std::string> main = node->prop(MAIN_SUB_DEVICE_KEY)) {
            device.isAggregate = true;
            device.mainSubDevice = platform::ModelText::of(*main);
            for (const GraphObject* other : nodes) {
                if (nodeName(*other) == main) device.subDevices.push_back(other->id);
            }
        }
        model.devices.push_back(std::move(device));
    }
    // The default input is a device that records: a sink's monitor made the default source (the
    // session manager allows it) is none of the devices, whose sinks have no input, and answering
    // the sink would give a default that setting it again refuses.
    model.defaultInput = idOfName(graph.defaultDeviceName(true));
    if (const GraphObject* input = model.defaultInput == hw::kAudioObjectUnknown ? nullptr : graph.find(model.defaultInput);
        input && !capturesAudio(*input)) {
        model.defaultInput = hw::kAudioObjectUnknown;
    }
    model.defaultOutput = idOfName(graph.defaultDeviceName(false));
    for (const GraphObject* client : graph.ofType("Client")) {
        const std::optional<std::uint64_t> pid = client->number(PW_KEY_APP_PROCESS_ID);
        if (pid && *pid <= INT32_MAX) model.processes.push_back({static_cast<std::int32_t>(*pid), client->id});
    }
    model.index();
    return model;
}

}  // namespace zentavo::pipewire
