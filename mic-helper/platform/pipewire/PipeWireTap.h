#pragma once
// The process tap on PipeWire: a capture filter fed by the output of every playback stream
// (Stream/Output/Audio) whose process is not excluded, linked by this process as streams come
// and go (and unlinked when their process comes to be excluded), mixed to mono on the data thread without waiting there (TapHandoff.h), and handed buffer
// by buffer to an IO procedure's block on its queue.
//
// The filter has two input ports (FL, FR): each stream's left channels are linked to the first,
// its right channels to the second, anything else (mono, centre) to both, and each cycle's mono
// sample is their mean. A third port, never read, is linked from the default output device's
// monitor: that puts the tap on the output device's clock, which then keeps running it between
// players, whatever else the graph runs (a microphone being recorded, say), so the capture hears
// silence then, as a tap does, instead of nothing. Its links are this client's own: they go with
// it however it ends.
//
// Mute: the tapped streams are moved to a null sink of this client's own and given back their
// targets when the tap ends (StreamMute.h).

#include <pipewire/filter.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <utility>

#include "AudioSystem.h"
#include "PipeWireConnection.h"
#include "StreamMute.h"
#include "TapHandoff.h"

namespace zentavo::pipewire {

struct TapPlan {
    std::set<std::uint32_t> excludedClients;  // the tap's excluded process objects
    std::set<std::int32_t> excludedPids;      // the processes those clients belong to
    bool mute = false;
    double rate = 48000.0;  // the rate the tap's format reports
    hw::IOProc proc;        // where the buffers go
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
    struct Port;
    struct Backlog {
        std::atomic<std::uint64_t> frames{0};
        std::atomic<std::uint64_t> bytes{0};
    };

    static void onProcess(void* data, spa_io_position* position);
    // On the handoff's thread: one cycle to the IO procedure's queue, unless that is too far behind.
    void deliver(const TapCycle& cycle, std::span<const float> samples);
    bool excluded(const GraphObject& stream) const;
    void link(const GraphObject& output, std::uint32_t inputPort);
    // Keeps the clock port linked from the current default output device's monitor.
    void followOutputClock();

    Connection& connection;
    TapPlan plan;
    pw_filter* filter = nullptr;
    spa_hook filterListener{};
    Port* left = nullptr;
    Port* right = nullptr;
    std::uint32_t leftPortId = 0, rightPortId = 0, clockPortId = 0;
    // The clock port's link: (the monitor port, the proxy), none when there is no default output.
    std::uint32_t clockSourcePort = 0;
    pw_proxy* clockLink = nullptr;
    // Links this tap made, by (output port, input port).
    std::map<std::pair<std::uint32_t, std::uint32_t>, pw_proxy*> links;
    std::unique_ptr<StreamMute> mute;  // when the tap mutes
    std::shared_ptr<Backlog> backlog = std::make_shared<Backlog>();
    std::unique_ptr<TapHandoff> handoff;  // made before the filter, ended after it
};

}  // namespace zentavo::pipewire
