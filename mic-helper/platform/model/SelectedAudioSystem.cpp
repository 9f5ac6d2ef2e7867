// The audio hardware interface on builds without CoreAudio: every operation goes to the backend
// chosen once for the process, with the call log around it when one is asked for.
//
// The choice: ZENTAVO_AUDIO_BACKEND=simulated|pipewire when set; otherwise the simulated system
// when ZENTAVO_AUDIO_SIM names a machine file; otherwise PipeWire where the build has it, and
// the simulated system where it has not.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "AudioSystem.h"
#include "LoggedAudioSystem.h"
#include "Statuses.h"
#include "UnavailableAudioSystem.h"
#include "simulated/SimulatedAudioSystem.h"
#if defined(ZENTAVO_HAVE_PIPEWIRE)
#include "pipewire/PipeWireAudioSystem.h"
#endif

namespace zentavo::platform {

namespace {

constexpr char BACKEND_VARIABLE[] = "ZENTAVO_AUDIO_BACKEND";
constexpr char MACHINE_VARIABLE[] = "ZENTAVO_AUDIO_SIM";

// A variable set to nothing counts as unset, so an empty ZENTAVO_AUDIO_SIM does not select the
// simulated system by itself.
bool isSet(const char* value) { return value != nullptr && *value != '\0'; }

// Serves an explicit request for PipeWire. A build without it answers with a backend that fails
// and says why, so that the caller does not get simulated devices in place of the real ones it
// asked for.
std::unique_ptr<AudioSystem> pipeWireOrNothing() {
#if defined(ZENTAVO_HAVE_PIPEWIRE)
    return makePipeWireAudioSystem();
#else
    return std::make_unique<UnavailableAudioSystem>("this build of ZentavoMicHelper has no PipeWire backend");
#endif
}

// The named backend wins over the machine file: with ZENTAVO_AUDIO_BACKEND=pipewire and
// ZENTAVO_AUDIO_SIM both set, PipeWire is chosen. Each path returns a backend, never null, which
// selected() relies on when it dereferences the result.
std::unique_ptr<AudioSystem> chooseBackend() {
    if (const char* named = std::getenv(BACKEND_VARIABLE); isSet(named)) {
        const std::string_view backend = named;
        if (backend == "simulated") return sim::makeSimulatedAudioSystem();
        if (backend == "pipewire") return pipeWireOrNothing();
        // Names are compared exactly, so "PipeWire" with capitals ends here. The mistake is
        // reported through the failing backend instead of falling back to a default.
        return std::make_unique<UnavailableAudioSystem>(std::string(BACKEND_VARIABLE) + "=" + named +
                                                        " names no backend (simulated or pipewire)");
    }
    if (isSet(std::getenv(MACHINE_VARIABLE))) return sim::makeSimulatedAudioSystem();
#if defined(ZENTAVO_HAVE_PIPEWIRE)
    return makePipeWireAudioSystem();
#else
    // With nothing asked for, a build without PipeWire simulates, unlike pipeWireOrNothing, which
    // serves an explicit request.
    return sim::makeSimulatedAudioSystem();
#endif
}

// The static's initializer runs once, even when several threads make the first call together. The
// environment is therefore read at the first operation, and later changes to the variables have no
// effect.
AudioSystem& selected() {
    // Never destroyed: device and queue threads may still use it while the process ends.
    static AudioSystem* const system = [] {
        std::unique_ptr<AudioSystem> backend = chooseBackend();
        // The logging wrapper takes ownership of the backend it is given, so the pointer released
        // below is the outermost object.
        if (isSet(std::getenv(CALL_LOG_VARIABLE))) backend = std::make_unique<LoggedAudioSystem>(std::move(backend));
        return backend.release();
    }();
    return *system;
}

}  // namespace

// Says the reason at the first failure only, but returns the stopped status at every one. The line
// is put together first so that it goes out in a single fwrite.
hw::OSStatus UnavailableAudioSystem::fail() {
    if (!reported) {
        reported = true;
        const std::string line = "zentavo audio: " + reason + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
    return STATUS_STOPPED;
}

}  // namespace zentavo::platform

namespace zentavo::hw {

using platform::selected;

// Like the other functions in this namespace, it only forwards to selected(), so whichever is
// called first builds the backend.
OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                        std::uint32_t qualifierSize, const void* qualifier, std::uint32_t& dataSize) {
    return selected().getPropertyDataSize(object, address, qualifierSize, qualifier, dataSize);
}

OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                    std::uint32_t qualifierSize, const void* qualifier, std::uint32_t& dataSize,
                                    void* data) {
    return selected().getPropertyData(object, address, qualifierSize, qualifier, dataSize, data);
}

// The overload for text, chosen by the optional string in the last place. It takes no qualifier,
// and the size it deals in is that of a string reference, not the length of the text.
OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                    std::uint32_t& dataSize, std::optional<std::string>& value) {
    return selected().getStringProperty(object, address, dataSize, value);
}

OSStatus AudioObjectSetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                    std::uint32_t qualifierSize, const void* qualifier, std::uint32_t dataSize,
                                    const void* data) {
    return selected().setPropertyData(object, address, qualifierSize, qualifier, dataSize, data);
}

OSStatus AudioHardwareCreateAggregateDevice(const nlohmann::json& description, AudioObjectID& outDeviceID) {
    return selected().createAggregateDevice(description, outDeviceID);
}

OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID deviceID) { return selected().destroyAggregateDevice(deviceID); }

OSStatus AudioHardwareCreateProcessTap(const CATapDescription& description, AudioObjectID& outTapID) {
    return selected().createProcessTap(description, outTapID);
}

OSStatus AudioHardwareDestroyProcessTap(AudioObjectID tapID) { return selected().destroyProcessTap(tapID); }

// The block is moved on to the backend, as is the listener further down, so neither is usable here
// after the call.
OSStatus AudioDeviceCreateIOProcIDWithBlock(AudioDeviceIOProcID& outIOProcID, AudioObjectID deviceID,
                                            const DispatchQueue& queue, AudioDeviceIOBlock block) {
    return selected().createIOProc(outIOProcID, deviceID, queue, std::move(block));
}

OSStatus AudioDeviceStart(AudioObjectID deviceID, AudioDeviceIOProcID procID) {
    return selected().startDevice(deviceID, procID);
}

OSStatus AudioDeviceSetInputStreamUsage(AudioObjectID deviceID, AudioDeviceIOProcID procID,
                                        const std::vector<bool>& streamIsOn) {
    return selected().setInputStreamUsage(deviceID, procID, streamIsOn);
}

OSStatus AudioTapSetDescription(AudioObjectID tapID, const CATapDescription& description) {
    return selected().setTapDescription(tapID, description);
}

OSStatus AudioObjectAddPropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                             AudioObjectPropertyListenerBlock listener) {
    return selected().addPropertyListener(object, address, std::move(listener));
}

bool processTapsAvailable() { return selected().processTapsAvailable(); }

// Blocks the caller for as long as the backend's loop runs; the PipeWire backend returns
// STATUS_STOPPED once its loop has ended.
OSStatus runMainLoopWithRepeatingTimer(std::chrono::seconds interval, const std::function<void()>& onFire,
                                       const std::function<void()>& onStop) {
    return selected().runMainLoop(interval, onFire, onStop);
}

}  // namespace zentavo::hw
