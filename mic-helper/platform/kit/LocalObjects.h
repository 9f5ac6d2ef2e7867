#pragma once
// What the helper's own process makes on a Linux backend and what lives only as long as it does:
// private aggregate devices with the tap UIDs each carries, process taps with their descriptions,
// and IO procedures with their stream usage. Both Linux backends keep these the same way; they
// differ only in what they check first and in what a started tap runs on.
//
// Not locked: the backend that holds it serialises the calls.

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "AudioHardware.h"
#include "DeviceModel.h"
#include "TapDescription.h"

namespace zentavo::hw {

// An IO procedure registered on a device: the block, the queue it runs on, and which of the
// device's input streams it uses (empty: all of them).
struct IOProc {
    AudioObjectID device = kAudioObjectUnknown;
    DispatchQueue queue;
    AudioDeviceIOBlock block;
    std::vector<bool> inputStreamsOn;
};

}  // namespace zentavo::hw

namespace zentavo::platform {

class LocalObjects {
public:
    // The devices and taps, for the property reads (laid over the system's model).
    const DeviceModel& model() const { return local; }
    const ModelDevice* findDevice(hw::AudioObjectID id) const { return local.findDevice(id); }

    void addPrivateAggregate(ModelDevice device, std::vector<std::string> tapUids);
    // False when no private aggregate has this id.
    bool erasePrivateAggregate(hw::AudioObjectID id);

    // A copy of the description is kept: it changes only when it is set.
    void addTap(hw::AudioObjectID id, const hw::AudioStreamBasicDescription& format,
                const hw::CATapDescription& description);
    // False when no tap has this id.
    bool eraseTap(hw::AudioObjectID id);
    // Every tap's format from now on (the simulated tap follows its machine's settings).
    void setTapFormats(const hw::AudioStreamBasicDescription& format);
    // A tap's description; null when there is no such tap.
    const hw::CATapDescription::Platform* tapDescription(hw::AudioObjectID id) const;
    // 'bad object' for no such tap; 'illegal operation' for another tap's description (a
    // description names its tap).
    hw::OSStatus setTapDescription(hw::AudioObjectID id, const hw::CATapDescription& description);

    struct CarriedTap {
        hw::AudioObjectID id;
        const hw::CATapDescription::Platform& description;
    };
    // The taps that a private aggregate carries and that exist, in the order of its tap list.
    std::vector<CarriedTap> tapsCarriedBy(hw::AudioObjectID device) const;

    hw::AudioDeviceIOProcID addIOProc(hw::AudioObjectID device, const hw::DispatchQueue& queue,
                                      hw::AudioDeviceIOBlock block);
    // The procedure, when it is one registered on this device; null otherwise.
    hw::IOProc* findIOProc(hw::AudioDeviceIOProcID proc, hw::AudioObjectID device) const;
    // False when the procedure is not one registered on this device. Whoever runs it must have
    // stopped it first: its block goes with it.
    bool eraseIOProc(hw::AudioDeviceIOProcID proc, hw::AudioObjectID device);
    // 'illegal operation' for a procedure not registered on the device; 'bad property size' for a
    // list that does not name each of the device's input streams.
    hw::OSStatus setInputStreamUsage(const ModelDevice& device, hw::AudioDeviceIOProcID proc,
                                     const std::vector<bool>& streamIsOn);

private:
    DeviceModel local;
    std::map<hw::AudioObjectID, std::vector<std::string>> privateDeviceTaps;
    std::map<hw::AudioObjectID, hw::CATapDescription::Platform> tapDescriptions;
    std::vector<std::unique_ptr<hw::IOProc>> ioProcs;
};

}  // namespace zentavo::platform
