#pragma once
// The PipeWire graph in the platform's terms: its audio devices (Audio/Sink, Audio/Source,
// Audio/Source/Virtual and Audio/Duplex nodes in creation order, UID node.name, name
// node.description), their transport types, the default devices and the processes (clients by
// application.process.id), as the property server answers from them.

#include "PipeWireGraph.h"
#include "kit/DeviceModel.h"

namespace zentavo::pipewire {

platform::DeviceModel deviceModelOf(const Graph& graph);

}  // namespace zentavo::pipewire
