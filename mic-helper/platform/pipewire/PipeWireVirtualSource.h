#pragma once
// The virtual microphone on PipeWire: a public aggregate device becomes a virtual source node
// (Audio/Source/Virtual, a null sink whose monitor is its capture side) named by the aggregate's
// UID, with lingering links from the output of the device it carries (a sink's monitor, or a
// source) to its inputs, so that it outlives this process and records what is played into that
// device. It remembers that device's UID in a property of its own, as its main sub-device.

#include <cstdint>
#include <string>

#include "AudioHardware.h"
#include "PipeWireConnection.h"

namespace zentavo::pipewire {

struct VirtualSourceSpec {
    std::string uid;
    std::string name;
    std::string carriedUid;  // the device whose output the source carries
};

// Makes the source and its links; a platform status, and the source's node id on success.
hw::OSStatus createVirtualSource(Connection& connection, const VirtualSourceSpec& spec, hw::AudioObjectID& id);

// Helpers in several processes may create at once: each holds this lock (an flock on a file in
// the server's runtime folder, waited for at most CREATION_LOCK_WAIT) from before it looks for
// the source until the source it made is in the graph, so that exactly one of them makes it. Where
// there is no runtime folder, or its file cannot be opened, creation goes on without it.
class CreationLock {
public:
    static CreationLock take(const std::string& folder);
    CreationLock(CreationLock&& other) noexcept;
    CreationLock& operator=(CreationLock&&) = delete;
    ~CreationLock();

private:
    explicit CreationLock(int fd) : fd(fd) {}
    int fd = -1;
};

// Removes a virtual source made here (its links go with it); a platform status.
hw::OSStatus destroyVirtualSource(Connection& connection, hw::AudioObjectID id);

}  // namespace zentavo::pipewire
