/*
 * Keeps listener blocks in the order they were added and calls those whose object and selector
 * match a change, finding device changes by comparing two snapshots of a model's default output
 * and device ids.
 */
#include "PropertyListeners.h"

#include <algorithm>

#include "Statuses.h"

namespace zentavo::platform {

DevicesSeen devicesSeenIn(const DeviceModel& model) {
    DevicesSeen seen{model.defaultOutput, {}};
    for (const ModelDevice& device : model.devices) seen.devices.push_back(device.id);
    return seen;
}

hw::OSStatus PropertyListeners::add(hw::AudioObjectID object, const hw::AudioObjectPropertyAddress& address,
                                    hw::AudioObjectPropertyListenerBlock listener) {
    if (!listener) return STATUS_ILLEGAL_OPERATION;
    const bool known = std::find(reported.begin(), reported.end(), address.mSelector) != reported.end();
    if (object != hw::kAudioObjectSystemObject || !known) return STATUS_UNKNOWN_PROPERTY;
    entries.push_back({object, address, std::move(listener)});
    return hw::kAudioHardwareNoError;
}

void PropertyListeners::notify(hw::AudioObjectID object, hw::PropertyCode selector) const {
    // The matches are copied before the first call: a listener may add another, and growing
    // `entries` would invalidate a loop still running over it.
    std::vector<Entry> called;
    for (const Entry& entry : entries) {
        if (entry.object == object && entry.address.mSelector == selector) called.push_back(entry);
    }
    for (const Entry& entry : called) entry.listener(1, &entry.address);
}

void PropertyListeners::notifyDeviceChanges(const DevicesSeen& before, const DevicesSeen& now) const {
    // Ids are compared in order, so a mere reordering counts as a change too.
    if (now.devices != before.devices) notify(hw::kAudioObjectSystemObject, hw::kAudioHardwarePropertyDevices);
    if (now.defaultOutput != before.defaultOutput) notify(hw::kAudioObjectSystemObject, hw::kAudioHardwarePropertyDefaultOutputDevice);
}

}  // namespace zentavo::platform
