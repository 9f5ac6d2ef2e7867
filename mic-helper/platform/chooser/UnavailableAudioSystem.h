#pragma once
// The backend of a process whose audio system cannot be used at all (a backend asked for that
// this build lacks): every operation fails with 'stop', and one line on standard error says why.

#include <string>

#include "kit/AudioSystem.h"
#include "kit/ProblemLine.h"
#include "kit/Statuses.h"

namespace zentavo::platform {

class UnavailableAudioSystem final : public AudioSystem {
public:
    explicit UnavailableAudioSystem(std::string reason) : reason(std::move(reason)) {}

    hw::OSStatus getPropertyDataSize(hw::AudioObjectID, const hw::AudioObjectPropertyAddress&, std::uint32_t,
                                     const void*, std::uint32_t&) override { return fail(); }
    hw::OSStatus getPropertyData(hw::AudioObjectID, const hw::AudioObjectPropertyAddress&, std::uint32_t, const void*,
                                 std::uint32_t&, void*) override { return fail(); }
    hw::OSStatus getStringProperty(hw::AudioObjectID, const hw::AudioObjectPropertyAddress&, std::uint32_t&,
                                   std::optional<std::string>&) override { return fail(); }
    hw::OSStatus setPropertyData(hw::AudioObjectID, const hw::AudioObjectPropertyAddress&, std::uint32_t, const void*,
                                 std::uint32_t, const void*) override { return fail(); }
    hw::OSStatus createAggregateDevice(const nlohmann::json&, hw::AudioObjectID&) override { return fail(); }
    hw::OSStatus destroyAggregateDevice(hw::AudioObjectID) override { return fail(); }
    hw::OSStatus createProcessTap(const hw::CATapDescription&, hw::AudioObjectID&) override { return fail(); }
    hw::OSStatus destroyProcessTap(hw::AudioObjectID) override { return fail(); }
    hw::OSStatus createIOProc(hw::AudioDeviceIOProcID&, hw::AudioObjectID, const hw::DispatchQueue&,
                              hw::AudioDeviceIOBlock) override { return fail(); }
    hw::OSStatus startDevice(hw::AudioObjectID, hw::AudioDeviceIOProcID) override { return fail(); }
    hw::OSStatus setInputStreamUsage(hw::AudioObjectID, hw::AudioDeviceIOProcID, const std::vector<bool>&) override {
        return fail();
    }
    hw::OSStatus setTapDescription(hw::AudioObjectID, const hw::CATapDescription&) override { return fail(); }
    hw::OSStatus addPropertyListener(hw::AudioObjectID, const hw::AudioObjectPropertyAddress&,
                                     hw::AudioObjectPropertyListenerBlock) override {
        return fail();
    }
    bool processTapsAvailable() override { return true; }
    hw::OSStatus runMainLoop(std::chrono::seconds, const std::function<void()>&, const std::function<void()>&) override {
        return fail();
    }

private:
    hw::OSStatus fail() {
        line.write(reason);
        return STATUS_STOPPED;
    }

    std::string reason;
    ProblemLineOnce line{"zentavo audio: "};
};

}  // namespace zentavo::platform
