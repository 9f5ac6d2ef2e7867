#pragma once
// The simulated machine as typed records, made from the machine file's JSON in one pass that
// checks every member as it converts it. Property reads are answered from its device model
// through an index by object id, so a machine of thousands of devices costs one parse, not one
// per call.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "AudioHardware.h"
#include "kit/DeviceModel.h"
#include "kit/Outcome.h"

namespace zentavo::sim {

// Bounds on what a machine file may ask of the simulated tap: beyond any real device, and small
// enough that a delivered buffer stays a few megabytes.
inline constexpr std::uint32_t MAX_TAP_CHANNELS = 64;
inline constexpr std::uint32_t MAX_FRAMES_PER_BUFFER = 65536;
inline constexpr std::uint64_t MAX_SAMPLES_PER_BUFFER = 1 << 20;  // channels times frames
inline constexpr double MIN_TAP_ACTUAL_RATE = 1.0;
inline constexpr double MAX_TAP_ACTUAL_RATE = 768000.0;
inline constexpr std::uint32_t MAX_INPUT_BUFFERS = 1024;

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
    // A started tap device delivers nothing while this is true, as a device whose IO stopped
    // (its clock device gone, a Bluetooth profile switch) does.
    bool stalled = false;

    bool operator==(const TapSettings&) const = default;
};

struct Machine {
    // The devices, defaults and process objects, as the property reads see them.
    platform::DeviceModel model;
    std::vector<MachineProcess> processes;  // with what each plays
    TapSettings tap;
    bool processTaps = true;
    std::map<std::string, hw::OSStatus, std::less<>> failures;

    // The status the file asks `operation` to return instead of doing anything, if any.
    std::optional<hw::OSStatus> failureFor(std::string_view operation) const;
};

// Converts the file's JSON into a machine, checking each member on the way; the problem names the
// member that makes the JSON no machine.
platform::Outcome<Machine> readMachine(const nlohmann::json& json);

}  // namespace zentavo::sim
