#pragma once
// What the helper's environment says about the audio system, read once when the helper starts
// and handed to the platform layer (hw::chooseAudioSystem). The Linux backends follow it; the
// CoreAudio binding needs none of it.

#include <string>

namespace zentavo::hw {

struct AudioSystemSettings {
    // "simulated", "pipewire", or empty: the simulated system when a machine file is named,
    // otherwise PipeWire where the build has it. Anything else names no backend.
    std::string backend;
    std::string machineFile;  // the simulated machine's file; empty: the default location
    std::string stateHome;    // where the default location is ($XDG_STATE_HOME)...
    std::string home;         // ...or, when that is not absolute, below $HOME
    std::string callLog;      // the call log's file; empty: no log
    std::string pipeWireRemote;         // the PipeWire server's socket name or path
    std::string pipeWireRuntimeFolder;  // the folder of the server's socket
    std::string captureLatency;         // the cycle a capture asks PipeWire for, as given; empty: none
};

}  // namespace zentavo::hw
