#pragma once
// The audio hardware interface: exactly the platform operations that the device commands and
// the capture need, in the shape of the CoreAudio calls of the same names. The portable code
// includes this header only; the CoreAudio binding implements it on Apple builds, and on other
// builds the backend that chooser/ picks (the simulated audio system or the PipeWire binding).
// The algorithms (which size to ask for, how to read a count, what a failed call means) stay
// with the callers.

#include <nlohmann/json_fwd.hpp>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AudioSystemSettings.h"

#if defined(__APPLE__)
#include <CoreAudio/AudioHardwareBase.h>
#endif

namespace zentavo::hw {

using AudioObjectID = std::uint32_t;
using OSStatus = std::int32_t;
using PropertyCode = std::uint32_t;

// A four-character code: the first character in the most significant byte.
constexpr PropertyCode fourCC(const char (&code)[5]) {
    return static_cast<PropertyCode>(static_cast<unsigned char>(code[0])) << 24 |
           static_cast<PropertyCode>(static_cast<unsigned char>(code[1])) << 16 |
           static_cast<PropertyCode>(static_cast<unsigned char>(code[2])) << 8 |
           static_cast<PropertyCode>(static_cast<unsigned char>(code[3]));
}

// The four characters of a code, for logs and messages.
std::string fourCCText(PropertyCode code);

inline constexpr OSStatus kAudioHardwareNoError = 0;

// The data size of a string property: one string reference (a CFStringRef on the platform).
inline constexpr std::uint32_t STRING_REFERENCE_SIZE = 8;

inline constexpr AudioObjectID kAudioObjectUnknown = 0;
inline constexpr AudioObjectID kAudioObjectSystemObject = 1;
inline constexpr std::uint32_t kAudioObjectPropertyElementMain = 0;

inline constexpr PropertyCode kAudioObjectPropertyScopeGlobal = fourCC("glob");
inline constexpr PropertyCode kAudioObjectPropertyScopeInput = fourCC("inpt");

inline constexpr PropertyCode kAudioHardwarePropertyDevices = fourCC("dev#");
inline constexpr PropertyCode kAudioDevicePropertyDeviceUID = fourCC("uid ");
inline constexpr PropertyCode kAudioObjectPropertyName = fourCC("lnam");
inline constexpr PropertyCode kAudioDevicePropertyStreamConfiguration = fourCC("slay");
inline constexpr PropertyCode kAudioHardwarePropertyDefaultInputDevice = fourCC("dIn ");
inline constexpr PropertyCode kAudioHardwarePropertyDefaultOutputDevice = fourCC("dOut");
inline constexpr PropertyCode kAudioAggregateDevicePropertyActiveSubDeviceList = fourCC("agrp");
inline constexpr PropertyCode kAudioAggregateDevicePropertyMainSubDevice = fourCC("amst");
inline constexpr PropertyCode kAudioHardwarePropertyTranslatePIDToProcessObject = fourCC("id2p");
inline constexpr PropertyCode kAudioTapPropertyFormat = fourCC("tfmt");
inline constexpr PropertyCode kAudioTapPropertyDescription = fourCC("tdsc");
inline constexpr PropertyCode kAudioHardwarePropertyProcessObjectList = fourCC("prs#");
inline constexpr PropertyCode kAudioDevicePropertyTransportType = fourCC("tran");
inline constexpr PropertyCode kAudioDevicePropertyIOProcStreamUsage = fourCC("suse");
inline constexpr PropertyCode kAudioDevicePropertyNominalSampleRate = fourCC("nsrt");

// Transport types: how a device is attached.
inline constexpr std::uint32_t kAudioDeviceTransportTypeUnknown = 0;
inline constexpr std::uint32_t kAudioDeviceTransportTypeBuiltIn = fourCC("bltn");
inline constexpr std::uint32_t kAudioDeviceTransportTypeUSB = fourCC("usb ");
inline constexpr std::uint32_t kAudioDeviceTransportTypeBluetooth = fourCC("blue");
inline constexpr std::uint32_t kAudioDeviceTransportTypeVirtual = fourCC("virt");
inline constexpr std::uint32_t kAudioDeviceTransportTypePCI = fourCC("pci ");

#if defined(__APPLE__)
// On Apple systems the records are the platform's own, whichever backend serves them.
using AudioObjectPropertyAddress = ::AudioObjectPropertyAddress;
using AudioStreamBasicDescription = ::AudioStreamBasicDescription;
using AudioBuffer = ::AudioBuffer;
using AudioBufferList = ::AudioBufferList;
using AudioTimeStamp = ::AudioTimeStamp;
#else
// Elsewhere, the same records with the platform's layout.
struct AudioObjectPropertyAddress {
    PropertyCode mSelector;
    PropertyCode mScope;
    std::uint32_t mElement;
};

// The platform's stream description: 40 bytes, of which the capture reads the rate and the
// channel count.
struct AudioStreamBasicDescription {
    double mSampleRate;
    std::uint32_t mFormatID;
    std::uint32_t mFormatFlags;
    std::uint32_t mBytesPerPacket;
    std::uint32_t mFramesPerPacket;
    std::uint32_t mBytesPerFrame;
    std::uint32_t mChannelsPerFrame;
    std::uint32_t mBitsPerChannel;
    std::uint32_t mReserved;
};

struct AudioBuffer {
    std::uint32_t mNumberChannels;
    std::uint32_t mDataByteSize;
    void* mData;
};

// A variable-length record: mNumberBuffers buffers follow the count.
struct AudioBufferList {
    std::uint32_t mNumberBuffers;
    AudioBuffer mBuffers[1];
};

// The platform's time stamp, with the members the Linux backends fill: the sample time, the host
// time (nanoseconds of the uptime clock there) and the flags saying which of them are valid.
struct AudioTimeStamp {
    double mSampleTime;
    std::uint64_t mHostTime;
    std::uint32_t mFlags;
};
#endif
static_assert(sizeof(AudioStreamBasicDescription) == 40);

// Which members of a time stamp hold a value (the platform's flags, with its values).
inline constexpr std::uint32_t kAudioTimeStampSampleTimeValid = 1u << 0;
inline constexpr std::uint32_t kAudioTimeStampHostTimeValid = 1u << 1;

// Tap mute behaviours.
inline constexpr int CATapUnmuted = 0;
inline constexpr int CATapMutedWhenTapped = 2;

// The platform's tap description: a mono global tap of every process but the excluded ones, with
// a name, privacy and mute behaviour, and a UUID it generates itself. Copies refer to the same
// description. Each backend defines what stands behind it (Platform).
class CATapDescription {
public:
    static CATapDescription monoGlobalTapButExcludeProcesses(const std::vector<AudioObjectID>& processes);

    void setName(const std::string& name);
    void setPrivate(bool isPrivate);
    void setMuteBehavior(int behavior);
    // The process objects the tap leaves out (the description's `processes`).
    void setProcesses(const std::vector<AudioObjectID>& processes);
    // Upper-case hexadecimal in groups of 8-4-4-4-12.
    std::string UUIDString() const;

    struct Platform;
    const Platform& platform() const { return *object; }

private:
    explicit CATapDescription(std::shared_ptr<Platform> object) : object(std::move(object)) {}

    std::shared_ptr<Platform> object;
};

// The serial queue an IO procedure runs on (createIOProc): on the platform a dispatch queue,
// whose thread the label names; the Linux backends run the procedure on a device thread of their
// own and keep only the label. Copies refer to the same queue. Each backend defines what stands
// behind it (Platform).
class DispatchQueue {
public:
    explicit DispatchQueue(std::string label);
    const std::string& label() const;

    struct Platform;
    const Platform& platform() const { return *object; }

private:
    std::shared_ptr<Platform> object;
};

// The monotonic uptime clock in nanoseconds (the dispatch clock on the platform).
std::uint64_t uptimeNanoseconds();

// A time stamp's host time as nanoseconds of the uptime clock (the platform counts host time in
// ticks of its own; the Linux backends count it in those nanoseconds already).
std::uint64_t hostTimeToNanoseconds(std::uint64_t hostTime);

struct IOProc;
using AudioDeviceIOProcID = IOProc*;

// Called once per IO cycle with that cycle's input buffer list, dispatched synchronously on the
// IO procedure's queue from the device's real-time IO thread: a block that waits holds up the
// device, so it must not allocate, lock, wait or make system calls.
using AudioDeviceIOBlock = std::function<void(const AudioTimeStamp* now, const AudioBufferList* inputData,
                                              const AudioTimeStamp* inputTime, AudioBufferList* outputData,
                                              const AudioTimeStamp* outputTime)>;

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                        std::uint32_t qualifierSize, const void* qualifier,
                                        std::uint32_t& dataSize);

// `dataSize` holds the size of `data` on the way in and the bytes written on the way out.
OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                    std::uint32_t qualifierSize, const void* qualifier, std::uint32_t& dataSize,
                                    void* data);

// A string property read as the platform does it: `dataSize` is the size of one string
// reference (8 bytes); `value` stays absent when the platform hands back a null reference.
OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                    std::uint32_t& dataSize, std::optional<std::string>& value);

OSStatus AudioObjectSetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                    std::uint32_t qualifierSize, const void* qualifier, std::uint32_t dataSize,
                                    const void* data);

OSStatus AudioHardwareCreateAggregateDevice(const nlohmann::json& description, AudioObjectID& outDeviceID);
OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID deviceID);
OSStatus AudioHardwareCreateProcessTap(const CATapDescription& description, AudioObjectID& outTapID);
// Ends a process tap: what it muted is heard again where it was heard before.
OSStatus AudioHardwareDestroyProcessTap(AudioObjectID tapID);
OSStatus AudioDeviceCreateIOProcIDWithBlock(AudioDeviceIOProcID& outIOProcID, AudioObjectID deviceID,
                                            const DispatchQueue& queue, AudioDeviceIOBlock block);
OSStatus AudioDeviceStart(AudioObjectID deviceID, AudioDeviceIOProcID procID);
// Stops the procedure's IO on the device: once it returns, the block is not called again.
OSStatus AudioDeviceStop(AudioObjectID deviceID, AudioDeviceIOProcID procID);
// Unregisters a stopped procedure; the identifier is no longer valid afterwards.
OSStatus AudioDeviceDestroyIOProcID(AudioObjectID deviceID, AudioDeviceIOProcID procID);

// Which of the device's input streams the IO procedure uses (kAudioDevicePropertyIOProcStreamUsage
// on the input scope, set with AudioObjectSetPropertyData): the others are neither read nor,
// where the platform can help it, opened, and their buffers reach the procedure without data.
OSStatus AudioDeviceSetInputStreamUsage(AudioObjectID deviceID, AudioDeviceIOProcID procID,
                                        const std::vector<bool>& streamIsOn);

// Replaces a process tap's description (kAudioTapPropertyDescription, set with
// AudioObjectSetPropertyData): the processes it leaves out change while it runs. The description
// is copied; changing it afterwards changes nothing until it is set again.
OSStatus AudioTapSetDescription(AudioObjectID tapID, const CATapDescription& description);

// Called with the addresses of the properties that changed.
using AudioObjectPropertyListenerBlock = std::function<void(std::uint32_t count, const AudioObjectPropertyAddress* addresses)>;

// Registers `listener` for changes of the property at `address` of `object`, for the rest of the
// process. It is called on the main thread, from deliverNotifications, never from inside another
// call of this interface.
OSStatus AudioObjectAddPropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                             AudioObjectPropertyListenerBlock listener);

// Whether this system offers process taps (on the platform: macOS 14.2 or later).
bool processTapsAvailable();

// Whether `deviceID`'s IO block may write the capture's output itself, with system calls that never
// wait: PipeWire's data thread, which signals the graph through system calls of its own every
// cycle. The platform's IO thread makes none: never there.
bool ioBlockMayWrite(AudioObjectID deviceID);

// Chooses the audio system for the rest of the process from the helper's settings, before any
// other call of this interface (a process that never calls it is served as if its settings were
// all empty). The CoreAudio binding has no choice to make.
void chooseAudioSystem(const AudioSystemSettings& settings);

// The signals that ask a running capture to stop.
inline constexpr int STOP_SIGNALS[] = {SIGTERM, SIGINT};

// What the audio system has for the main thread, which waits for it in the capture's main loop
// beside the stop signals and the timers: a descriptor that becomes readable while notifications
// are waiting, or -1 when this audio system has none to give.
int notificationDescriptor();

// Delivers what is waiting, on the calling thread (the main thread): the calls of the property
// listeners (AudioObjectAddPropertyListenerBlock), each made from here alone, never from inside
// another call of this interface. Returns 0, or, when the audio system can no longer serve this
// process (its server went away), the status that says so, after one line on standard error
// naming what was lost.
OSStatus deliverNotifications();

// Runs `work` inside an autorelease pool where the platform has them (Objective-C objects that
// the platform's calls hand back for a while are released when it returns); elsewhere just runs
// it. `work` must not throw.
void runWithAutoreleasePool(const std::function<void()>& work);

}  // namespace zentavo::hw
