// The audio hardware interface on builds without CoreAudio: every operation goes to the backend
// chosen once for the process from the helper's settings, with the call log around it when the
// settings name one. The only file that knows every backend: a new one is a folder beside
// simulated/ and pipewire/, its include and a branch of chooseBackend here, and its lines in the
// build.
//
// The choice: the backend the settings name when they name one; otherwise the simulated system
// when a machine file is named; otherwise PipeWire where the build has it, and the simulated
// system where it has not.

#include <memory>
#include <string>

#include "AudioHardware.h"
#include "LoggedAudioSystem.h"
#include "UnavailableAudioSystem.h"
#include "kit/AudioSystem.h"
#include "simulated/SimulatedBackend.h"
#include "zentavo/protocol/Environment.h"
#if defined(ZENTAVO_HAVE_PIPEWIRE)
#include "pipewire/PipeWireBackend.h"
#endif

namespace zentavo::platform {

namespace {

std::unique_ptr<AudioSystem> pipeWireOrNothing(const hw::AudioSystemSettings& settings) {
#if defined(ZENTAVO_HAVE_PIPEWIRE)
    return pipewire::makePipeWireAudioSystem(settings);
#else
    (void)settings;
    return std::make_unique<UnavailableAudioSystem>("this build of ZentavoMicHelper has no PipeWire backend");
#endif
}

std::unique_ptr<AudioSystem> chooseBackend(const hw::AudioSystemSettings& settings) {
    if (settings.backend == protocol::SIMULATED_BACKEND) return sim::makeSimulatedAudioSystem(settings);
    if (settings.backend == protocol::PIPEWIRE_BACKEND) return pipeWireOrNothing(settings);
    if (!settings.backend.empty()) {
        return std::make_unique<UnavailableAudioSystem>(std::string(protocol::AUDIO_BACKEND_VARIABLE) + "=" +
                                                        settings.backend + " names no backend (simulated or pipewire)");
    }
    if (!settings.machineFile.empty()) return sim::makeSimulatedAudioSystem(settings);
#if defined(ZENTAVO_HAVE_PIPEWIRE)
    return pipewire::makePipeWireAudioSystem(settings);
#else
    return sim::makeSimulatedAudioSystem(settings);
#endif
}

// The process's audio system, made at the first call from the settings given then. Never
// destroyed: device and queue threads may still use it while the process ends.
AudioSystem& chosen(const hw::AudioSystemSettings* settings = nullptr) {
    static AudioSystem* const system = [settings] {
        const hw::AudioSystemSettings given = settings ? *settings : hw::AudioSystemSettings{};
        std::unique_ptr<AudioSystem> backend = chooseBackend(given);
        // The machine file is kept from the log whichever backend serves: a later simulated
        // command would find it broken.
        if (!given.callLog.empty()) {
            backend = std::make_unique<LoggedAudioSystem>(std::move(backend), given.callLog, sim::machineFilePath(given));
        }
        return backend.release();
    }();
    return *system;
}

}  // namespace

}  // namespace zentavo::platform

namespace zentavo::hw {

using platform::chosen;

void chooseAudioSystem(const AudioSystemSettings& settings) { chosen(&settings); }

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                        std::uint32_t qualifierSize, const void* qualifier, std::uint32_t& dataSize) {
    return chosen().getPropertyDataSize(object, address, qualifierSize, qualifier, dataSize);
}

OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                    std::uint32_t qualifierSize, const void* qualifier, std::uint32_t& dataSize,
                                    void* data) {
    return chosen().getPropertyData(object, address, qualifierSize, qualifier, dataSize, data);
}

OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                    std::uint32_t& dataSize, std::optional<std::string>& value) {
    return chosen().getStringProperty(object, address, dataSize, value);
}

OSStatus AudioObjectSetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                    std::uint32_t qualifierSize, const void* qualifier, std::uint32_t dataSize,
                                    const void* data) {
    return chosen().setPropertyData(object, address, qualifierSize, qualifier, dataSize, data);
}

OSStatus AudioHardwareCreateAggregateDevice(const nlohmann::json& description, AudioObjectID& outDeviceID) {
    return chosen().createAggregateDevice(description, outDeviceID);
}

OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID deviceID) { return chosen().destroyAggregateDevice(deviceID); }

OSStatus AudioHardwareCreateProcessTap(const CATapDescription& description, AudioObjectID& outTapID) {
    return chosen().createProcessTap(description, outTapID);
}

OSStatus AudioHardwareDestroyProcessTap(AudioObjectID tapID) { return chosen().destroyProcessTap(tapID); }

OSStatus AudioDeviceCreateIOProcIDWithBlock(AudioDeviceIOProcID& outIOProcID, AudioObjectID deviceID,
                                            const DispatchQueue& queue, AudioDeviceIOBlock block) {
    return chosen().createIOProc(outIOProcID, deviceID, queue, std::move(block));
}

OSStatus AudioDeviceStart(AudioObjectID deviceID, AudioDeviceIOProcID procID) {
    return chosen().startDevice(deviceID, procID);
}

OSStatus AudioDeviceStop(AudioObjectID deviceID, AudioDeviceIOProcID procID) { return chosen().stopDevice(deviceID, procID); }

OSStatus AudioDeviceDestroyIOProcID(AudioObjectID deviceID, AudioDeviceIOProcID procID) {
    return chosen().destroyIOProc(deviceID, procID);
}

OSStatus AudioDeviceSetInputStreamUsage(AudioObjectID deviceID, AudioDeviceIOProcID procID,
                                        const std::vector<bool>& streamIsOn) {
    return chosen().setInputStreamUsage(deviceID, procID, streamIsOn);
}

OSStatus AudioTapSetDescription(AudioObjectID tapID, const CATapDescription& description) {
    return chosen().setTapDescription(tapID, description);
}

OSStatus AudioObjectAddPropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                             AudioObjectPropertyListenerBlock listener) {
    return chosen().addPropertyListener(object, address, std::move(listener));
}

bool processTapsAvailable() { return chosen().processTapsAvailable(); }

bool ioBlockMayWrite(AudioObjectID deviceID) { return chosen().ioBlockMayWrite(deviceID); }

int notificationDescriptor() { return chosen().notificationDescriptor(); }

OSStatus deliverNotifications() { return chosen().deliverNotifications(); }

// No autorelease pools off the platform: the work just runs.
void runWithAutoreleasePool(const std::function<void()>& work) { work(); }

}  // namespace zentavo::hw
