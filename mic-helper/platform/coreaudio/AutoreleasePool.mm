// Autorelease pools for the portable code's work on the main thread: objects that the
// framework's calls autorelease (descriptions, strings, arrays) are released when the work ends,
// not when a pool that never comes drains.

#import <Foundation/Foundation.h>

#include "AudioHardware.h"

namespace zentavo::hw {

void runWithAutoreleasePool(const std::function<void()>& work) {
    @autoreleasepool {
        work();
    }
}

}  // namespace zentavo::hw
