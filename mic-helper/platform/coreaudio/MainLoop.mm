// The main thread's run loop on macOS: Foundation's main NSRunLoop with a repeating NSTimer.

#import <Foundation/Foundation.h>

#include "AudioHardware.h"

namespace zentavo::hw {

OSStatus runMainLoopWithRepeatingTimer(std::chrono::seconds interval, const std::function<void()>& onFire) {
    const std::function<void()> callback = onFire;
    NSTimer* timer = [NSTimer timerWithTimeInterval:static_cast<NSTimeInterval>(interval.count())
                                            repeats:YES
                                              block:^(NSTimer*) {
                                                callback();
                                              }];
    NSRunLoop* loop = [NSRunLoop mainRunLoop];
    [loop addTimer:timer forMode:NSDefaultRunLoopMode];
    // Returns only once no timer or source is left, which the repeating timer never allows; the
    // audio server's restarts are the system's business, so nothing ends this loop.
    for (;;) [loop run];
}

}  // namespace zentavo::hw
