// The audio hardware interface on macOS: each operation is the CoreAudio call of the same name,
// with its status handed back unchanged. The process-tap operations, which need Objective-C, are
// in ProcessTap.mm, the autorelease pool in AutoreleasePool.mm. The framework calls the property
// listeners on a queue of this binding's own; each call is handed to the main thread through the
// inbox, which the portable main loop empties.

#include <CoreAudio/CoreAudio.h>
#include <CoreAudio/HostTime.h>
#include <dispatch/dispatch.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <vector>

#include "AudioHardware.h"
#include "AudioSystemWatch.h"
#include "CoreFoundationValues.h"
#include "NotificationInbox.h"

static_assert(sizeof(CFStringRef) == zentavo::hw::STRING_REFERENCE_SIZE, "a string property is one CFStringRef");

namespace zentavo::hw {

// A registered IO procedure, until AudioDeviceDestroyIOProcID.
struct IOProc {
    ::AudioDeviceIOProcID platformID = nullptr;
};

namespace {

constexpr char LISTENER_QUEUE_LABEL[] = "com.zentavo.notifications";

// The process's inbox and the queue its listeners are called on: made once, kept until the
// process ends (listeners are never removed).
struct Notifications {
    platform::NotificationInbox inbox;
    dispatch_queue_t queue = dispatch_queue_create(LISTENER_QUEUE_LABEL, DISPATCH_QUEUE_SERIAL);
};

Notifications& notifications() {
    static Notifications* const made = [] {
        auto* made = new Notifications;
        coreaudio::watchServiceRestarts(made->inbox);
        return made;
    }();
    return *made;
}

}  // namespace

struct DispatchQueue::Platform {
    Platform(std::string label, dispatch_queue_t queue) : label(std::move(label)), queue(queue) {}
    Platform(const Platform&) = delete;
    Platform& operator=(const Platform&) = delete;
    // The platform keeps its own reference for as long as an IO procedure uses the queue.
    ~Platform() { dispatch_release(queue); }

    std::string label;
    dispatch_queue_t queue;
};

DispatchQueue::DispatchQueue(std::string label)
    : object(std::make_shared<Platform>(label, dispatch_queue_create(label.c_str(), DISPATCH_QUEUE_SERIAL))) {}

const std::string& DispatchQueue::label() const { return object->label; }

std::uint64_t uptimeNanoseconds() { return clock_gettime_nsec_np(CLOCK_UPTIME_RAW); }

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                        std::uint32_t qualifierSize, const void* qualifier, std::uint32_t& dataSize) {
    UInt32 size = dataSize;
    const OSStatus status = ::AudioObjectGetPropertyDataSize(object, &address, qualifierSize, qualifier, &size);
    dataSize = size;
    return status;
}

OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                    std::uint32_t qualifierSize, const void* qualifier, std::uint32_t& dataSize,
                                    void* data) {
    UInt32 size = dataSize;
    const OSStatus status = ::AudioObjectGetPropertyData(object, &address, qualifierSize, qualifier, &size, data);
    dataSize = size;
    return status;
}

OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                    std::uint32_t& dataSize, std::optional<std::string>& value) {
    CFStringRef text = nullptr;
    UInt32 size = dataSize;
    const OSStatus status = ::AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &text);
    dataSize = size;
    // The string the platform hands back is the caller's: its text is taken, then it is released.
    if (text != nullptr) {
        if (status == kAudioHardwareNoError) value = coreaudio::utf8Text(text);
        CFRelease(text);
    }
    return status;
}

OSStatus AudioObjectSetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                    std::uint32_t qualifierSize, const void* qualifier, std::uint32_t dataSize,
                                    const void* data) {
    return ::AudioObjectSetPropertyData(object, &address, qualifierSize, qualifier, dataSize, data);
}

OSStatus AudioHardwareCreateAggregateDevice(const nlohmann::json& description, AudioObjectID& outDeviceID) {
    CFPropertyListRef dictionary = coreaudio::makePropertyList(description);
    if (dictionary == nullptr || CFGetTypeID(dictionary) != CFDictionaryGetTypeID()) {
        if (dictionary != nullptr) CFRelease(dictionary);
        return kAudioHardwareIllegalOperationError;
    }
    const OSStatus status = ::AudioHardwareCreateAggregateDevice(static_cast<CFDictionaryRef>(dictionary), &outDeviceID);
    CFRelease(dictionary);
    return status;
}

OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID deviceID) { return ::AudioHardwareDestroyAggregateDevice(deviceID); }

OSStatus AudioDeviceCreateIOProcIDWithBlock(AudioDeviceIOProcID& outIOProcID, AudioObjectID deviceID,
                                            const DispatchQueue& queue, AudioDeviceIOBlock block) {
    // The platform copies the block, and with it this callback.
    const AudioDeviceIOBlock callback = std::move(block);
    ::AudioDeviceIOProcID platformID = nullptr;
    const OSStatus status = ::AudioDeviceCreateIOProcIDWithBlock(
        &platformID, deviceID, queue.platform().queue,
        ^(const ::AudioTimeStamp* now, const ::AudioBufferList* inputData, const ::AudioTimeStamp* inputTime,
          ::AudioBufferList* outputData, const ::AudioTimeStamp* outputTime) {
          callback(now, inputData, inputTime, outputData, outputTime);
        });
    if (platformID != nullptr) outIOProcID = new IOProc{platformID};
    return status;
}

OSStatus AudioObjectAddPropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                             AudioObjectPropertyListenerBlock listener) {
    // The platform copies the block, and with it this callback. The addresses are the
    // platform's only while the block runs: the main thread gets a copy.
    const AudioObjectPropertyListenerBlock callback = std::move(listener);
    platform::NotificationInbox* const inbox = &notifications().inbox;
    return ::AudioObjectAddPropertyListenerBlock(
        object, &address, notifications().queue, ^(UInt32 count, const ::AudioObjectPropertyAddress* addresses) {
          std::vector<AudioObjectPropertyAddress> changed(addresses, addresses + (addresses != nullptr ? count : 0));
          inbox->post([callback, changed] { callback(static_cast<std::uint32_t>(changed.size()), changed.data()); });
        });
}

OSStatus AudioDeviceStart(AudioObjectID deviceID, AudioDeviceIOProcID procID) {
    return ::AudioDeviceStart(deviceID, procID != nullptr ? procID->platformID : nullptr);
}

OSStatus AudioDeviceStop(AudioObjectID deviceID, AudioDeviceIOProcID procID) {
    return ::AudioDeviceStop(deviceID, procID != nullptr ? procID->platformID : nullptr);
}

OSStatus AudioDeviceDestroyIOProcID(AudioObjectID deviceID, AudioDeviceIOProcID procID) {
    if (procID == nullptr) return kAudioHardwareBadObjectError;
    const OSStatus status = ::AudioDeviceDestroyIOProcID(deviceID, procID->platformID);
    if (status == kAudioHardwareNoError) delete procID;
    return status;
}

int notificationDescriptor() { return notifications().inbox.descriptor(); }

OSStatus deliverNotifications() {
    const std::optional<std::string> lost = notifications().inbox.deliver([](const std::function<void()>& call) {
        runWithAutoreleasePool(call);
    });
    if (!lost) return kAudioHardwareNoError;
    const std::string line = *lost + "\n";
    (void)::write(STDERR_FILENO, line.data(), line.size());
    return kAudioHardwareNotRunningError;
}

OSStatus AudioDeviceSetInputStreamUsage(AudioObjectID deviceID, AudioDeviceIOProcID procID,
                                        const std::vector<bool>& streamIsOn) {
    if (procID == nullptr) return kAudioHardwareBadObjectError;
    // A variable-length record: mNumberStreams flags follow the procedure.
    const std::size_t count = streamIsOn.size();
    const std::size_t size = offsetof(AudioHardwareIOProcStreamUsage, mStreamIsOn) + sizeof(UInt32) * std::max<std::size_t>(count, 1);
    std::vector<std::uint64_t> storage((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t), 0);
    auto* usage = reinterpret_cast<AudioHardwareIOProcStreamUsage*>(storage.data());
    usage->mIOProc = reinterpret_cast<void*>(procID->platformID);
    usage->mNumberStreams = static_cast<UInt32>(count);
    UInt32* flags = reinterpret_cast<UInt32*>(reinterpret_cast<char*>(usage) + offsetof(AudioHardwareIOProcStreamUsage, mStreamIsOn));
    for (std::size_t i = 0; i < count; ++i) flags[i] = streamIsOn[i] ? 1 : 0;
    const ::AudioObjectPropertyAddress address{kAudioDevicePropertyIOProcStreamUsage, kAudioObjectPropertyScopeInput,
                                               kAudioObjectPropertyElementMain};
    return ::AudioObjectSetPropertyData(deviceID, &address, 0, nullptr, static_cast<UInt32>(size), usage);
}

std::uint64_t hostTimeToNanoseconds(std::uint64_t hostTime) { return AudioConvertHostTimeToNanos(hostTime); }

bool processTapsAvailable() {
    if (__builtin_available(macOS 14.2, *)) return true;
    return false;
}

// CoreAudio calls the IO block from the device's real-time IO thread, which makes no system calls.
bool ioBlockMayWrite(AudioObjectID) { return false; }

// There is one audio system on a Mac, and it reads nothing from the helper's settings.
void chooseAudioSystem(const AudioSystemSettings&) {}

}  // namespace zentavo::hw
