#include "UnavailableAudioSystem.h"

#include "kit/Statuses.h"

namespace zentavo::platform {

// Shared by all the failing operations, so the reason comes out whichever of them is called first.
// They use the same line object, which is what keeps repeated failures from repeating the message.
hw::OSStatus UnavailableAudioSystem::fail() {
    line.write(reason);
    return STATUS_STOPPED;
}

hw::OSStatus UnavailableAudioSystem::getPropertyDataSize(hw::AudioObjectID, const hw::AudioObjectPropertyAddress&,
                                                         std::uint32_t, const void*, std::uint32_t&) {
    // The caller's size keeps its old value, so it must not be taken as an answer.
    return fail();
}

hw::OSStatus UnavailableAudioSystem::getPropertyData(hw::AudioObjectID, const hw::AudioObjectPropertyAddress&, std::uint32_t,
                                                     const void*, std::uint32_t&, void*) {
    return fail();
}

hw::OSStatus UnavailableAudioSystem::getStringProperty(hw::AudioObjectID, const hw::AudioObjectPropertyAddress&,
                                                       std::uint32_t&, std::optional<std::string>&) {
    // The optional string is left as the caller passed it, not cleared.
    return fail();
}

hw::OSStatus UnavailableAudioSystem::setPropertyData(hw::AudioObjectID, const hw::AudioObjectPropertyAddress&, std::uint32_t,
                                                     const void*, std::uint32_t, const void*) {
    return fail();
}

// The output id stays untouched, so there is nothing to destroy afterwards.
hw::OSStatus UnavailableAudioSystem::createAggregateDevice(const nlohmann::json&, hw::AudioObjectID&) { return fail(); }
hw::OSStatus UnavailableAudioSystem::destroyAggregateDevice(hw::AudioObjectID) { return fail(); }
hw::OSStatus UnavailableAudioSystem::createProcessTap(const hw::CATapDescription&, hw::AudioObjectID&) { return fail(); }
hw::OSStatus UnavailableAudioSystem::destroyProcessTap(hw::AudioObjectID) { return fail(); }

hw::OSStatus UnavailableAudioSystem::createIOProc(hw::AudioDeviceIOProcID&, hw::AudioObjectID, const hw::DispatchQueue&,
                                                  hw::AudioDeviceIOBlock) {
    // The block is taken by value and dropped unused on return, along with whatever it captured.
    return fail();
}

hw::OSStatus UnavailableAudioSystem::startDevice(hw::AudioObjectID, hw::AudioDeviceIOProcID) { return fail(); }

hw::OSStatus UnavailableAudioSystem::stopDevice(hw::AudioObjectID, hw::AudioDeviceIOProcID) { return fail(); }

hw::OSStatus UnavailableAudioSystem::destroyIOProc(hw::AudioObjectID, hw::AudioDeviceIOProcID) { return fail(); }

hw::OSStatus UnavailableAudioSystem::setInputStreamUsage(hw::AudioObjectID, hw::AudioDeviceIOProcID, const std::vector<bool>&) {
    return fail();
}

hw::OSStatus UnavailableAudioSystem::setTapDescription(hw::AudioObjectID, const hw::CATapDescription&) { return fail(); }

hw::OSStatus UnavailableAudioSystem::addPropertyListener(hw::AudioObjectID, const hw::AudioObjectPropertyAddress&,
                                                         hw::AudioObjectPropertyListenerBlock) {
    return fail();
}

// Taps are not what is missing: the capture goes on to the call that says what is.
bool UnavailableAudioSystem::processTapsAvailable() { return true; }

bool UnavailableAudioSystem::ioBlockMayWrite(hw::AudioObjectID) { return false; }

int UnavailableAudioSystem::notificationDescriptor() { return -1; }

hw::OSStatus UnavailableAudioSystem::deliverNotifications() { return fail(); }

}  // namespace zentavo::platform
