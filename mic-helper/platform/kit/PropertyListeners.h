#pragma once
// The property listeners of a Linux backend. A backend reports changes of up to three properties
// of the system object: its process object list (processes that gain or lose their audio object),
// its default output device and its device list; a listener of any other property is refused
// with 'who?', so that a caller never waits for news that cannot come. The backend calls the
// listeners from deliverNotifications, on the main thread.

#include <vector>

#include "AudioHardware.h"
#include "DeviceModel.h"

namespace zentavo::platform {

// What the device listeners follow of a device model: its default output and its devices.
struct DevicesSeen {
    hw::AudioObjectID defaultOutput = hw::kAudioObjectUnknown;
    std::vector<hw::AudioObjectID> devices;
    bool operator==(const DevicesSeen&) const = default;
};
DevicesSeen devicesSeenIn(const DeviceModel& model);

class PropertyListeners {
public:
    // Reporting the properties of `reported` (selectors of the system object), or all three.
    PropertyListeners() = default;
    explicit PropertyListeners(std::vector<hw::PropertyCode> reported) : reported(std::move(reported)) {}

    hw::OSStatus add(hw::AudioObjectID object, const hw::AudioObjectPropertyAddress& address,
                     hw::AudioObjectPropertyListenerBlock listener);
    bool empty() const { return entries.empty(); }
    // Calls every listener of the property, in the order they were added. A listener may add
    // others; they hear of the next change.
    void notify(hw::AudioObjectID object, hw::PropertyCode selector) const;
    // Tells the listeners of the default output and of the device list what changed between two looks.
    void notifyDeviceChanges(const DevicesSeen& before, const DevicesSeen& now) const;

private:
    struct Entry {
        hw::AudioObjectID object;
        hw::AudioObjectPropertyAddress address;
        hw::AudioObjectPropertyListenerBlock listener;
    };
    std::vector<hw::PropertyCode> reported{hw::kAudioHardwarePropertyProcessObjectList,
                                           hw::kAudioHardwarePropertyDefaultOutputDevice, hw::kAudioHardwarePropertyDevices};
    std::vector<Entry> entries;
};

}  // namespace zentavo::platform
