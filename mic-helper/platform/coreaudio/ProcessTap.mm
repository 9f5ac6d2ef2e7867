// The tap description and the process tap on macOS: the platform's CATapDescription, and
// AudioHardwareCreateProcessTap with it. Both exist from macOS 14.2; on an older system the
// description stays empty and the tap call answers as the platform does for an operation it lacks
// (the capture command never gets there: it asks processTapsAvailable() first).
//
// The class is looked up by name at run time, never referenced: a reference to it would be a
// strong import that the loader cannot bind on macOS 12 and 13, and the helper would not start
// there at all. The tap function is weakly imported (its declaration says 14.2).

#import <CoreAudio/AudioHardwareTapping.h>
#import <CoreAudio/CATapDescription.h>
#import <CoreAudio/CoreAudio.h>
#import <Foundation/Foundation.h>

#include "AudioHardware.h"

// The Objective-C class, named before this program's class of the same name hides it. Used as a
// static type only, which imports nothing.
using PlatformTapDescription = CATapDescription;

namespace {

constexpr const char* PLATFORM_TAP_DESCRIPTION_CLASS = "CATapDescription";

}  // namespace

namespace zentavo::hw {

struct CATapDescription::Platform {
    PlatformTapDescription* description = nil;  // held (ARC) for as long as any copy of the description
};

CATapDescription CATapDescription::monoGlobalTapButExcludeProcesses(const std::vector<AudioObjectID>& processes) {
    auto platform = std::make_shared<Platform>();
    if (@available(macOS 14.2, *)) {
        NSMutableArray<NSNumber*>* objects = [NSMutableArray arrayWithCapacity:processes.size()];
        for (const AudioObjectID process : processes) [objects addObject:@(process)];
        Class type = NSClassFromString(@(PLATFORM_TAP_DESCRIPTION_CLASS));
        platform->description = [(PlatformTapDescription*)[type alloc] initMonoGlobalTapButExcludeProcesses:objects];
    }
    return CATapDescription(std::move(platform));
}

void CATapDescription::setName(const std::string& name) {
    if (@available(macOS 14.2, *)) {
        object->description.name = [[NSString alloc] initWithBytes:name.data() length:name.size() encoding:NSUTF8StringEncoding];
    }
}

void CATapDescription::setPrivate(bool isPrivate) {
    if (@available(macOS 14.2, *)) object->description.privateTap = isPrivate;
}

void CATapDescription::setMuteBehavior(int behavior) {
    if (@available(macOS 14.2, *)) object->description.muteBehavior = static_cast<CATapMuteBehavior>(behavior);
}

void CATapDescription::setProcesses(const std::vector<AudioObjectID>& processes) {
    if (@available(macOS 14.2, *)) {
        NSMutableArray<NSNumber*>* objects = [NSMutableArray arrayWithCapacity:processes.size()];
        for (const AudioObjectID process : processes) [objects addObject:@(process)];
        object->description.processes = objects;
    }
}

std::string CATapDescription::UUIDString() const {
    if (@available(macOS 14.2, *)) {
        if (NSString* text = object->description.UUID.UUIDString) return text.UTF8String;
    }
    return {};
}

OSStatus AudioHardwareCreateProcessTap(const CATapDescription& description, AudioObjectID& outTapID) {
    if (@available(macOS 14.2, *)) return ::AudioHardwareCreateProcessTap(description.platform().description, &outTapID);
    return kAudioHardwareUnsupportedOperationError;
}

OSStatus AudioHardwareDestroyProcessTap(AudioObjectID tapID) {
    if (@available(macOS 14.2, *)) return ::AudioHardwareDestroyProcessTap(tapID);
    return kAudioHardwareUnsupportedOperationError;
}

OSStatus AudioTapSetDescription(AudioObjectID tapID, const CATapDescription& description) {
    if (@available(macOS 14.2, *)) {
        const ::AudioObjectPropertyAddress address{kAudioTapPropertyDescription, kAudioObjectPropertyScopeGlobal,
                                                   kAudioObjectPropertyElementMain};
        // The property's data is a reference to the description object, as the tap hands it back.
        CFTypeRef value = (__bridge CFTypeRef)description.platform().description;
        return ::AudioObjectSetPropertyData(tapID, &address, 0, nullptr, sizeof value, &value);
    }
    return kAudioHardwareUnsupportedOperationError;
}

}  // namespace zentavo::hw
