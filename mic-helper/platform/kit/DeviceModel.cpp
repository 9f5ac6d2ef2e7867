/*
 * Answers look-ups over lists of devices, processes and taps. Devices and processes are found
 * through hash tables that index() fills with list positions, so it must run again after those
 * lists change; taps are searched directly. ModelLayers asks two such models in turn and picks new
 * ids above both.
 */
#include "DeviceModel.h"

#include <algorithm>

namespace zentavo::platform {

namespace {

constexpr std::uint32_t LINEAR_PCM = hw::fourCC("lpcm");
constexpr std::uint32_t FLOAT_PACKED = 9;  // kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked

}  // namespace

hw::AudioStreamBasicDescription floatStreamFormat(double rate, std::uint32_t channels) {
    hw::AudioStreamBasicDescription format{};
    format.mSampleRate = rate;
    format.mFormatID = LINEAR_PCM;
    format.mFormatFlags = FLOAT_PACKED;
    // One packet is one frame of 4-byte samples: two channels give 8 bytes for both packet and
    // frame.
    format.mBytesPerPacket = 4 * channels;
    format.mFramesPerPacket = 1;
    format.mBytesPerFrame = 4 * channels;
    format.mChannelsPerFrame = channels;
    format.mBitsPerChannel = 32;
    return format;
}

// Rebuilds everything because an erase shifts later positions. emplace keeps the first entry when
// an id or pid occurs twice.
void DeviceModel::index() {
    deviceIndex.clear();
    processIndex.clear();
    processObjectIndex.clear();
    for (std::size_t i = 0; i < devices.size(); ++i) deviceIndex.emplace(devices[i].id, i);
    for (std::size_t i = 0; i < processes.size(); ++i) {
        processIndex.emplace(processes[i].pid, i);
        // Processes without an audio object are left out, so the unknown id never counts as a
        // process object.
        if (processes[i].object != hw::kAudioObjectUnknown) processObjectIndex.emplace(processes[i].object, i);
    }
}

bool DeviceModel::eraseDevice(hw::AudioObjectID id) {
    const auto found = std::find_if(devices.begin(), devices.end(), [id](const ModelDevice& device) { return device.id == id; });
    if (found == devices.end()) return false;
    devices.erase(found);
    index();
    return true;
}

// The pointer leads into the list and holds only until the devices change.
const ModelDevice* DeviceModel::findDevice(hw::AudioObjectID id) const {
    const auto found = deviceIndex.find(id);
    return found == deviceIndex.end() ? nullptr : &devices[found->second];
}

const ModelProcess* DeviceModel::findProcess(std::int32_t pid) const {
    const auto found = processIndex.find(pid);
    return found == processIndex.end() ? nullptr : &processes[found->second];
}

bool DeviceModel::hasProcessObject(hw::AudioObjectID object) const { return processObjectIndex.contains(object); }

const ModelTap* DeviceModel::findTap(hw::AudioObjectID id) const {
    const auto found = std::find_if(taps.begin(), taps.end(), [id](const ModelTap& tap) { return tap.id == id; });
    return found == taps.end() ? nullptr : &*found;
}

// Starting from the system object keeps new ids above it even when the lists are empty.
hw::AudioObjectID DeviceModel::largestId() const {
    hw::AudioObjectID largest = hw::kAudioObjectSystemObject;
    for (const ModelDevice& device : devices) largest = std::max(largest, device.id);
    for (const ModelProcess& process : processes) largest = std::max(largest, process.object);
    for (const ModelTap& tap : taps) largest = std::max(largest, tap.id);
    return largest;
}

const ModelDevice* ModelLayers::findDevice(hw::AudioObjectID id) const {
    if (const ModelDevice* device = system.findDevice(id)) return device;
    return local.findDevice(id);
}

const ModelTap* ModelLayers::findTap(hw::AudioObjectID id) const {
    if (const ModelTap* tap = local.findTap(id)) return tap;
    return system.findTap(id);
}

hw::AudioObjectID ModelLayers::nextFreeId() const {
    const hw::AudioObjectID largest = std::max(system.largestId(), local.largestId());
    // With largest ids 41 and 57 the next is 58. At the 32-bit maximum, adding one would wrap
    // around, so the unknown id is returned instead.
    return largest == UINT32_MAX ? hw::kAudioObjectUnknown : largest + 1;
}

}  // namespace zentavo::platform
