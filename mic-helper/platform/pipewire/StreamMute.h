#pragma once
// Mute for a process tap on PipeWire. The tapped streams are moved, as a user moves a stream (the
// "default" metadata's target.object), to a null sink of this client's own named MUTE_SINK_NAME,
// so that they are not heard while the tap reads them. Each stream's targets as they were
// (target.object and target.node) are kept in the metadata beside the stream (MUTE_SAVED_KEY)
// and written back when the mute ends, so a stream the user had moved goes back to where the user
// had it; the server drops those entries with the stream.
//
// Captures that mute at the same time share the sink's name and the saved targets: a stream goes
// back once the last of them ends. A capture that was killed (or whose server did not answer as
// it ended) cannot give streams back; the session manager plays them on the default output
// meanwhile, and the next capture to start puts them back (giveBackLeftovers).
//
// A user who moves a muted stream during the capture (a mixer, pactl move-sink-input) has the
// last word: the stream plays where the user put it, unmuted, for the rest of the capture, and
// the end gives nothing back, so it stays there. It is told from the stream's target.object
// changing to anything but the sink once the mute's own write has come back.
//
// The sink tells session managers not to keep its volume in their state (it has no volume of its
// own to remember), so nothing of it stays there.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "AudioHardware.h"
#include "PipeWireConnection.h"

namespace zentavo::pipewire {

inline constexpr char MUTE_SINK_NAME[] = "zentavo-tap-mute";
inline constexpr char MUTE_SAVED_KEY[] = "zentavo.tap.saved-targets";

class StreamMute {
public:
    explicit StreamMute(Connection& connection) : connection(connection) {}
    ~StreamMute();
    StreamMute(const StreamMute&) = delete;
    StreamMute& operator=(const StreamMute&) = delete;

    // Makes the sink; a platform status.
    hw::OSStatus start();
    // Moves a playback stream to the sink, once, keeping its targets first, as soon as a link
    // from it into this process's tap carries audio (until then it stays where it plays); not one
    // that the user moved away from it.
    void mute(const GraphObject& stream);
    // A muted stream that is no longer tapped (its process is excluded now, or it turned out to
    // be a filter's playback side) gets its targets back, unless another capture still mutes it.
    void release(std::uint32_t stream);
    // Sees the user's moves of muted streams; called with every change of the graph.
    void followMoves();
    // Whether this mute moved the stream.
    bool mutes(std::uint32_t stream) const { return muted.contains(stream); }
    // Gives the muted streams their targets back (unless another capture still mutes them) and
    // removes the sink, then waits until the server has both; 400 ms at most in all. A server
    // that does not answer is told nothing, and a line on standard error says so.
    void end();

    // Streams that a killed capture left muted, while no capture mutes: their targets back.
    static void giveBackLeftovers(Connection& connection);

private:
    Connection& connection;
    pw_proxy* sink = nullptr;
    std::uint32_t sinkId = 0;
    struct Muted {
        // Its targets as kept (JSON): given back from here, since the metadata's copy may not
        // have come back to this client yet on a busy machine.
        std::string saved;
        // Its target as this capture found it. Until the sink written over it comes back, the
        // target may still read so; any other value is someone else's move.
        std::optional<std::string> targetBefore;
        bool onSink = false;  // its target has come back as the sink: any other from then on is the user's
    };
    std::map<std::uint32_t, Muted> muted;
    // Streams the user moved while muted: where the user put them, never muted again.
    std::set<std::uint32_t> placedByUser;
    bool ended = false;  // streams that start while it ends are not muted
};

}  // namespace zentavo::pipewire
