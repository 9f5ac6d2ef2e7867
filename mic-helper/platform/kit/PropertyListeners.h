#pragma once
// The property listeners of a Linux backend. The backends report changes of one property, the
// system's process object list (processes that gain or lose their audio object); a listener of
// any other property is refused with 'who?', so that a caller never waits for news that cannot
// come. The backend calls the listeners from its main loop, on the main thread.

#include <vector>

#include "AudioHardware.h"

namespace zentavo::platform {

class PropertyListeners {
public:
    hw::OSStatus add(hw::AudioObjectID object, const hw::AudioObjectPropertyAddress& address,
                     hw::AudioObjectPropertyListenerBlock listener);
    bool empty() const { return entries.empty(); }
    // Calls every listener of the property, in the order they were added. A listener may add
    // others; they hear of the next change.
    void notify(hw::AudioObjectID object, hw::PropertyCode selector) const;

private:
    struct Entry {
        hw::AudioObjectID object;
        hw::AudioObjectPropertyAddress address;
        hw::AudioObjectPropertyListenerBlock listener;
    };
    std::vector<Entry> entries;
};

}  // namespace zentavo::platform
