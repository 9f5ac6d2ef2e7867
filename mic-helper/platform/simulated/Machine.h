#pragma once
// The simulated machine as typed records, made from the machine file's JSON in one pass that
// checks every member as it converts it. Property reads are answered from these records through
// an index by object id, so a machine of thousands of devices costs one parse, not one per call.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "AudioHardware.h"

namespace zentavo::sim {

// Bounds on what a machine file may ask of the simulated tap: beyond any real device, and small
// enough that a delivered buffer stays a few megabytes.
inline constexpr std::uint32_t MAX_TAP_CHANNELS = 64;
inline constexpr std::uint32_t MAX_FRAMES_PER_BUFFER = 65536;
inline constexpr std::uint64_t MAX_SAMPLES_PER_BUFFER = 1 << 20;  // channels times frames
inline constexpr double MAX_TAP_ACTUAL_RATE = 768000.0;
inline constexpr std::uint32_t MAX_INPUT_BUFFERS = 1024;

// A text property as the file gives it: a missing member cannot be read at all; null reads as a
// null string reference.
struct MachineText {
    bool readable = false;
    std::optional<std::string> value;
};

struct MachineDevice {
    hw::AudioObjectID id = 0;
    MachineText uid;
    MachineText name;
    std::uint32_t inputBuffers = 0;
    bool isAggregate = false;
    MachineText mainSubDevice;                 // aggregate devices only
    std::vector<hw::AudioObjectID> subDevices;  // aggregate devices only: the active sub-devices
};

struct MachineProcess {
    std::int32_t pid = 0;
    hw::AudioObjectID object = hw::kAudioObjectUnknown;  // none when it has no audio object
    std::optional<double> toneHz;
    double amplitude = 0.5;
};

struct TapSettings {
    double rate = 48000.0;        // what the tap's format reports
    double actualRate = 48000.0;  // frames per second at which buffers really arrive
    std::uint32_t channels = 1;
    std::uint32_t framesPerBuffer = 480;

    bool operator==(const TapSettings&) const = default;
};

struct Machine {
    std::vector<MachineDevice> devices;  // in platform order
    hw::AudioObjectID defaultInput = hw::kAudioObjectUnknown;
    hw::AudioObjectID defaultOutput = hw::kAudioObjectUnknown;
    std::vector<MachineProcess> processes;
    TapSettings tap;
    bool processTaps = true;
    std::map<std::string, hw::OSStatus, std::less<>> failures;

    // The device with this id, if the file lists one.
    const MachineDevice* findDevice(hw::AudioObjectID id) const;
    // The first process with this pid, if any.
    const MachineProcess* findProcess(std::int32_t pid) const;
    bool hasProcessObject(hw::AudioObjectID object) const;
    // The status the file asks `operation` to return instead of doing anything, if any.
    std::optional<hw::OSStatus> failureFor(std::string_view operation) const;
    // The largest object id the file uses, devices and process objects alike.
    hw::AudioObjectID largestId() const;

    std::unordered_map<hw::AudioObjectID, std::size_t> deviceIndex;
    std::unordered_map<std::int32_t, std::size_t> processIndex;
    std::unordered_map<hw::AudioObjectID, std::size_t> processObjectIndex;
};

// Converts the file's JSON into `machine`, checking each member on the way. Returns why the JSON
// is not a machine (naming the member), or an empty text when it is one.
std::string readMachine(const nlohmann::ordered_json& json, Machine& machine);

}  // namespace zentavo::sim
