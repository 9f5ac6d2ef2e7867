#include "LocalObjects.h"

#include <algorithm>

#include "Statuses.h"

namespace zentavo::platform {

void LocalObjects::addPrivateAggregate(ModelDevice device, std::vector<std::string> tapUids) {
    // The id is read before the device is moved into the model.
    privateDeviceTaps[device.id] = std::move(tapUids);
    local.devices.push_back(std::move(device));
    local.index();
}

bool LocalObjects::erasePrivateAggregate(hw::AudioObjectID id) {
    if (!local.eraseDevice(id)) return false;
    privateDeviceTaps.erase(id);
    return true;
}

// Expects an id that is not in use: emplace would keep an older description.
void LocalObjects::addTap(hw::AudioObjectID id, const hw::AudioStreamBasicDescription& format,
                          const hw::CATapDescription& description) {
    local.taps.push_back({id, format});
    local.index();
    tapDescriptions.emplace(id, description.platform());
}

bool LocalObjects::eraseTap(hw::AudioObjectID id) {
    if (!tapDescriptions.erase(id)) return false;
    std::erase_if(local.taps, [id](const ModelTap& tap) { return tap.id == id; });
    local.index();
    return true;
}

void LocalObjects::setTapFormats(const hw::AudioStreamBasicDescription& format) {
    for (ModelTap& tap : local.taps) tap.format = format;
}

const hw::CATapDescription::Platform* LocalObjects::tapDescription(hw::AudioObjectID id) const {
    const auto found = tapDescriptions.find(id);
    return found == tapDescriptions.end() ? nullptr : &found->second;
}

hw::OSStatus LocalObjects::setTapDescription(hw::AudioObjectID id, const hw::CATapDescription& description) {
    const auto tap = tapDescriptions.find(id);
    if (tap == tapDescriptions.end()) return STATUS_BAD_OBJECT;
    // Holding the UUID fixed keeps the tap matched to the aggregates that list it.
    if (description.UUIDString() != tap->second.uuid) return STATUS_ILLEGAL_OPERATION;
    tap->second = description.platform();
    return hw::kAudioHardwareNoError;
}

// The entries refer to the stored descriptions, so they must not be used after their tap is
// erased.
std::vector<LocalObjects::CarriedTap> LocalObjects::tapsCarriedBy(hw::AudioObjectID device) const {
    std::vector<CarriedTap> carried;
    const auto tapUids = privateDeviceTaps.find(device);
    if (tapUids == privateDeviceTaps.end()) return carried;
    // A list of A and B where only B exists gives just B.
    for (const std::string& tapUid : tapUids->second) {
        for (const auto& [tapId, description] : tapDescriptions) {
            if (description.uuid == tapUid) carried.push_back({tapId, description});
        }
    }
    return carried;
}

hw::AudioDeviceIOProcID LocalObjects::addIOProc(hw::AudioObjectID device, const hw::DispatchQueue& queue,
                                                hw::AudioDeviceIOBlock block) {
    // Each procedure has its own allocation because its address is the handle, which must stay the
    // same as the vector grows.
    ioProcs.push_back(std::make_unique<hw::IOProc>(hw::IOProc{device, queue, std::move(block), {}}));
    return ioProcs.back().get();
}

// The handle is only compared with registered addresses, so an unknown one gives null without
// being dereferenced.
hw::IOProc* LocalObjects::findIOProc(hw::AudioDeviceIOProcID proc, hw::AudioObjectID device) const {
    const auto found = std::find_if(ioProcs.begin(), ioProcs.end(),
                                    [proc](const auto& registered) { return registered.get() == proc; });
    return found == ioProcs.end() || (*found)->device != device ? nullptr : found->get();
}

bool LocalObjects::eraseIOProc(hw::AudioDeviceIOProcID proc, hw::AudioObjectID device) {
    const auto found = std::find_if(ioProcs.begin(), ioProcs.end(), [proc, device](const auto& registered) {
        return registered.get() == proc && registered->device == device;
    });
    if (found == ioProcs.end()) return false;
    ioProcs.erase(found);
    return true;
}

hw::OSStatus LocalObjects::setInputStreamUsage(const ModelDevice& device, hw::AudioDeviceIOProcID proc,
                                               const std::vector<bool>& streamIsOn) {
    hw::IOProc* registered = findIOProc(proc, device.id);
    if (!registered) return STATUS_ILLEGAL_OPERATION;
    // A device with two input buffers takes exactly two flags.
    if (streamIsOn.size() != device.inputBuffers) return STATUS_BAD_PROPERTY_SIZE;
    registered->inputStreamsOn = streamIsOn;
    return hw::kAudioHardwareNoError;
}

}  // namespace zentavo::platform
