#pragma once
// Where a playback stream's audio comes from. Most playback streams carry their own process's
// sound; a filter's or a loopback's playback side (an equaliser, a noise-suppression or
// echo-cancelling sink, pw-loopback, a remapped or monitored sink) carries what other streams
// play into its sink, or what it records of a sink's monitor. Those streams are heard at their
// own playback streams already, and an excluded one must stay unheard, so the tap never takes
// audio at a filter's playback side, nor mutes it.
//
// A filter's two sides say that they belong together with the same node.link-group (the
// loopback, filter-chain and echo-cancel modules, pw-loopback, pipewire-pulse's module-loopback
// and module-remap-sink). Its playback side carries other streams when that group holds a sink,
// or a capture stream that records a sink's monitor; a loopback of a microphone carries its own
// process's sound, as any player does (the tap leaves it out for another reason: PipeWireTap.cpp).

#include "PipeWireGraph.h"

namespace zentavo::pipewire {

// Whether the playback stream `stream` carries audio that other streams played; so too while a
// stream of a group waits for the properties of a node that may be its other side.
bool carriesOtherStreams(const Graph& graph, const GraphObject& stream);

}  // namespace zentavo::pipewire
