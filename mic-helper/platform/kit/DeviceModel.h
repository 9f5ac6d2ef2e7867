#pragma once
// The audio system as the property reads see it, in the platform's terms: devices in platform
// order with their UIDs, names, input buffers and aggregate details, the default devices, the
// process objects and the taps. Each Linux backend builds one from its own source (the machine
// file, the PipeWire graph) and one for the objects that exist only inside this process; the
// property server answers every read from them, so both backends answer alike.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "AudioHardware.h"

namespace zentavo::platform {

// A text property: one that is not readable fails the read; a readable one may hold no string
// (the platform hands back a null reference).
struct ModelText {
    bool readable = false;
    std::optional<std::string> value;

    static ModelText of(std::string text) { return {true, std::move(text)}; }
};

struct ModelDevice {
    hw::AudioObjectID id = hw::kAudioObjectUnknown;
    ModelText uid;
    ModelText name;
    std::uint32_t inputBuffers = 0;
    // How the device is attached ('bltn', 'usb ', 'blue', 'virt', ...), where the backend knows it.
    std::optional<std::uint32_t> transportType;
    bool isAggregate = false;
    ModelText mainSubDevice;                    // aggregate devices only
    std::vector<hw::AudioObjectID> subDevices;  // aggregate devices only: the active sub-devices
};

// A process the system knows, with its audio object (none when it has no audio object).
struct ModelProcess {
    std::int32_t pid = 0;
    hw::AudioObjectID object = hw::kAudioObjectUnknown;
};

// The format of a tap's audio: packed 32-bit floats, interleaved.
hw::AudioStreamBasicDescription floatStreamFormat(double rate, std::uint32_t channels);

struct ModelTap {
    hw::AudioObjectID id = hw::kAudioObjectUnknown;
    hw::AudioStreamBasicDescription format{};
};

class DeviceModel {
public:
    std::vector<ModelDevice> devices;  // in platform order
    hw::AudioObjectID defaultInput = hw::kAudioObjectUnknown;
    hw::AudioObjectID defaultOutput = hw::kAudioObjectUnknown;
    std::vector<ModelProcess> processes;
    std::vector<ModelTap> taps;

    // Builds the look-up tables; call after filling or changing the lists above.
    void index();

    const ModelDevice* findDevice(hw::AudioObjectID id) const;
    // Removes the device with this id and re-indexes; false when there is none.
    bool eraseDevice(hw::AudioObjectID id);
    // The first process listed with this pid, if any (its object may be none).
    const ModelProcess* findProcess(std::int32_t pid) const;
    bool hasProcessObject(hw::AudioObjectID object) const;
    const ModelTap* findTap(hw::AudioObjectID id) const;
    // The largest object id in use, devices, process objects and taps alike.
    hw::AudioObjectID largestId() const;

private:
    std::unordered_map<hw::AudioObjectID, std::size_t> deviceIndex;
    std::unordered_map<std::int32_t, std::size_t> processIndex;
    std::unordered_map<hw::AudioObjectID, std::size_t> processObjectIndex;
};

// The models a backend answers from, laid over each other: the system's, then this process's own
// objects (private aggregate devices, taps). The device list is the system's devices followed by
// the process's; the defaults and process objects are the system's.
struct ModelLayers {
    const DeviceModel& system;
    const DeviceModel& local;

    const ModelDevice* findDevice(hw::AudioObjectID id) const;
    const ModelTap* findTap(hw::AudioObjectID id) const;
    // The next object id above every one in use (0 when none is left).
    hw::AudioObjectID nextFreeId() const;
};

}  // namespace zentavo::platform
