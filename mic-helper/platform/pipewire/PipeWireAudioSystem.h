#pragma once
// The audio hardware interface on a PipeWire server. Property reads are answered by the shared
// property server from the graph's device model with this process's own objects (taps, private
// aggregate devices) laid over it; defaults are written to the "default" metadata as
// `wpctl set-default` writes them; the virtual microphone is a lingering virtual source; a tap
// aggregate started with an IO procedure runs a ProcessTap.
//
// The connection is made at the first call; a server that cannot be reached makes every call
// fail with 'stop', with one line on standard error naming it. All calls come from the main
// thread, which also runs the server's loop.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "PipeWireBackend.h"
#include "kit/AudioSystem.h"
#include "PipeWireConnection.h"
#include "kit/DeviceModel.h"
#include "kit/LocalObjects.h"
#include "kit/PropertyListeners.h"

namespace zentavo::pipewire {

class ProcessTap;

class PipeWireAudioSystem final : public platform::AudioSystem {
public:
    explicit PipeWireAudioSystem(const hw::AudioSystemSettings& settings);
    ~PipeWireAudioSystem() override;

    // Of the operations: destroyProcessTap ends the taps it runs (muted streams go back where they
    // were, ProcessTap::end); setInputStreamUsage has nothing to leave out (the tap aggregate here
    // carries only the tap's stream); addPropertyListener reports the system's process object
    // list only (clients that come and go): a running tap follows the default output itself,
    // so a capture has no device to make again when it changes; process taps are always there;
    // the notification descriptor is the connection's loop.
    ZENTAVO_AUDIO_SYSTEM_OPERATIONS(override);

private:
    // The connection, made at the first call; null when the server cannot be reached.
    Connection* connection();
    // The graph's model (rebuilt when the graph has changed) with this process's objects over it.
    platform::ModelLayers layers(Connection& server);
    hw::AudioObjectID nextLocalId();
    // On every change of the graph: the listeners hear of clients that came or went (before the
    // taps follow the graph, so that a stream of a process excluded meanwhile is never linked),
    // then the taps follow it.
    void graphChangedNow();
    // The clients that belong to a process, by pid.
    std::map<std::int32_t, std::uint32_t> processClients() const;
    // Tells the listeners, from the main loop only and one change at a time; a change seen
    // elsewhere waits for it.
    void announceProcesses();

    const ServerAddress address;
    const std::string captureLatency;  // the cycle the host asks captures for (CaptureLatency.h)
    std::unique_ptr<Connection> server;
    bool connectTried = false;
    platform::DeviceModel graphModel;
    bool graphChanged = true;
    // This process's own objects, with ids from a range the server never hands out.
    platform::LocalObjects local;
    hw::AudioObjectID lastLocalId;
    // Started taps: which tap, started by which procedure on which device.
    struct RunningTap {
        hw::AudioObjectID tapId;
        hw::AudioObjectID device;
        hw::AudioDeviceIOProcID proc;
        std::unique_ptr<ProcessTap> tap;
    };
    std::vector<RunningTap> runningTaps;
    // Ends the running taps that `which` picks (what they muted plays where it did).
    void endRunningTaps(const std::function<bool(const RunningTap&)>& which);
    platform::PropertyListeners listeners{{hw::kAudioHardwarePropertyProcessObjectList}};
    std::map<std::int32_t, std::uint32_t> announcedClients;
    bool serving = false;       // inside runMainLoop
    bool announcing = false;    // listeners being called
    bool announcePending = false;
};

}  // namespace zentavo::pipewire
