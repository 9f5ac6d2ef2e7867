/*
 * Keeps listener blocks in the order they were added and calls those whose object and selector
 * match a change; a listener for a property that is never announced is refused on adding.
 */
#include "PropertyListeners.h"

#include "Statuses.h"

namespace zentavo::platform {

hw::OSStatus PropertyListeners::add(hw::AudioObjectID object, const hw::AudioObjectPropertyAddress& address,
                                    hw::AudioObjectPropertyListenerBlock listener) {
    if (!listener) return STATUS_ILLEGAL_OPERATION;
    if (object != hw::kAudioObjectSystemObject || address.mSelector != hw::kAudioHardwarePropertyProcessObjectList) {
        return STATUS_UNKNOWN_PROPERTY;
    }
    entries.push_back({object, address, std::move(listener)});
    return hw::kAudioHardwareNoError;
}

void PropertyListeners::notify(hw::AudioObjectID object, hw::PropertyCode selector) const {
    // Matches are copied out first, because a listener that adds another may make entries
    // reallocate, which would invalidate a loop running over it.
    std::vector<Entry> called;
    for (const Entry& entry : entries) {
        if (entry.object == object && entry.address.mSelector == selector) called.push_back(entry);
    }
    for (const Entry& entry : called) entry.listener(1, &entry.address);
}

}  // namespace zentavo::platform
