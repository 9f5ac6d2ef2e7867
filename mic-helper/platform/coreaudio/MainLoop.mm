// The main thread's run loop on macOS: Core Foundation's main run loop with a repeating NSTimer.
// It runs until the audio system can no longer serve the process (AudioSystemWatch.h).

#import <Foundation/Foundation.h>

#include "AudioHardware.h"
#include "AudioSystemWatch.h"

namespace zentavo::hw {

OSStatus runMainLoopWithRepeatingTimer(std::chrono::seconds interval, const std::function<void()>& onFire) {
    const std::function<void()> callback = onFire;
    NSTimer* timer = [NSTimer timerWithTimeInterval:static_cast<NSTimeInterval>(interval.count())
                                            repeats:YES
                                              block:^(NSTimer*) {
                                                callback();
                                              }];
    [[NSRunLoop mainRunLoop] addTimer:timer forMode:NSDefaultRunLoopMode];
    coreaudio::watchServiceRestarts();
    // The repeating timer keeps the loop from running dry, so it returns only when a watch stops
    // it, after its line.
    CFRunLoopRun();
    return kAudioHardwareNotRunningError;
}

}  // namespace zentavo::hw
