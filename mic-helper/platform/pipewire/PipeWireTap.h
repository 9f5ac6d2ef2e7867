#pragma once
// The process tap on PipeWire: a capture stream fed by the output of every playback stream
// (Stream/Output/Audio) whose process is not excluded, linked by this process as streams come
// and go (and unlinked when their process comes to be excluded). Each process is heard at its own
// stream, never at a filter's or loopback's playback side, which carries other streams' audio
// (StreamSources.h): an excluded process that plays through an equaliser stays unheard, and
// nobody is heard twice. The server converts what the stream takes to TAP_RATE with its own
// resampler, whatever rate the graph runs at, so the tap reports the rate it really delivers and the capture never guesses one; each cycle is mixed to
// mono on the data thread and handed to an IO procedure's block there, as the platform's IO thread
// calls it (the block must not wait).
//
// The stream has four input ports (FL, FR, FC, AUX0): each stream's left channels are linked to
// the first, its right channels to the second, anything else (mono, centre) to both, and each
// mono sample is the mean of the two. A stream that its converter has mixed down to one mono
// port for a mono output (a headset's call profile) 3 dB above the mean of its channels goes to
// the third, taken back by those 3 dB (MonoDownmix.h), so that a player reads the same on any
// output; one mixed down to the mean is taken on both sides, as a mono player is. The
// fourth, never read, is linked from the default output device's monitor: that puts the tap on the output device's clock, which then keeps running it between
// players, whatever else the graph runs (a microphone being recorded, say), so the capture hears
// silence then, as a tap does, instead of nothing. Its links are this client's own: they go with
// it however it ends.
//
// Mute: the tapped streams, and only those, are moved to a null sink of this client's own and
// given back their targets when the tap ends (StreamMute.h); a filter's playback side stays where
// it plays, so the excluded processes that it carries stay audible.

#include <pipewire/stream.h>
#include <spa/node/io.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "PipeWireConnection.h"
#include "SkippedCycles.h"
#include "StreamMute.h"
#include "kit/LocalObjects.h"

namespace zentavo::pipewire {

// The rate of the tap's audio: the capture's own output rate, so nothing is converted twice.
inline constexpr double TAP_RATE = 16000.0;

struct TapPlan {
    std::set<std::uint32_t> excludedClients;  // the tap's excluded process objects
    std::set<std::int32_t> excludedPids;      // the processes those clients belong to
    bool mute = false;
    hw::IOProc proc;        // where the buffers go
    std::string latency;    // the cycle asked for, in milliseconds as the host gave it (CaptureLatency.h)
};

class ProcessTap {
public:
    ProcessTap(Connection& connection, TapPlan plan);
    ~ProcessTap();
    ProcessTap(const ProcessTap&) = delete;
    ProcessTap& operator=(const ProcessTap&) = delete;

    // Makes the filter (and the mute sink) and links what plays; a platform status.
    hw::OSStatus start();
    // Links the streams that are not linked yet and unlinks those now excluded; called whenever
    // the graph changes.
    void follow();
    // Which processes the tap leaves out from now on (its description was set again).
    void exclude(std::set<std::uint32_t> clients, std::set<std::int32_t> pids);
    // The tap is destroyed: the muted streams go back where they were.
    void end();

private:
    // On the data thread: the cycle, mixed to mono in storage allocated up front, to the IO
    // procedure's block, as the platform's IO thread calls it; nothing there allocates, locks or waits.
    static void onProcess(void* data);
    // On the data thread: `frames` frames of the stream's four channels (of silence when
    // `samples` is null), mixed to mono, to the block in pieces that its storage holds.
    void deliver(const float* samples, std::uint32_t frames, const hw::AudioTimeStamp& at);
    bool excluded(const GraphObject& stream) const;
    // Sets the stream's volume back to full, unmuted.
    void backToUnity();
    // Whether the tap takes a node's audio: a playback stream of a process not excluded that
    // carries its own process's sound, not a filter's playback side (StreamSources.h).
    bool tapped(const GraphObject& stream) const;
    void link(const GraphObject& output, std::uint32_t inputPort);
    // Keeps the clock port linked from the current default output device's monitor.
    void followOutputClock();

    Connection& connection;
    TapPlan plan;
    pw_stream* stream = nullptr;
    spa_hook streamListener{};
    std::uint32_t leftPortId = 0, rightPortId = 0, downmixedPortId = 0, clockPortId = 0;
    // The clock port's link: (the monitor port, the proxy), none when there is no default output.
    std::uint32_t clockSourcePort = 0;
    pw_proxy* clockLink = nullptr;
    // Links this tap made, by (output port, input port).
    std::map<std::pair<std::uint32_t, std::uint32_t>, pw_proxy*> links;
    std::unique_ptr<StreamMute> mute;  // when the tap mutes
    std::vector<float> mono;   // the data thread's, allocated at the start
    const float downmixGain;   // what takes a downmix 3 dB above the mean back to it
    double sampleTime = 0.0;   // the data thread's: frames the tap has gone through
    // The graph's position (its driver's clock), as the server hands it to the stream; set from
    // the stream's events, read on the data thread.
    std::atomic<const spa_io_position*> position{nullptr};
    SkippedCycles skipped{static_cast<std::uint32_t>(TAP_RATE)};  // the data thread's
};

}  // namespace zentavo::pipewire
