// The main thread's run loop on macOS: Core Foundation's main run loop with a repeating NSTimer
// and a dispatch source on the main queue for each stop signal. It runs until the audio system can
// no longer serve the process (AudioSystemWatch.h).

#import <Foundation/Foundation.h>
#include <dispatch/dispatch.h>
#include <signal.h>

#include "AudioHardware.h"
#include "AudioSystemWatch.h"

namespace zentavo::hw {

OSStatus runMainLoopWithRepeatingTimer(std::chrono::seconds interval, const std::function<void()>& onFire,
                                       const std::function<void()>& onStop) {
    const std::function<void()> callback = onFire;
    const std::function<void()> stop = onStop;
    // Signal sources see a signal when it is sent, blocked or not; ignored, it no longer ends the
    // process by itself. One that came before the sources were there is still pending: it is
    // taken from the pending set before ignoring it would discard it.
    for (const int signal : STOP_SIGNALS) {
        dispatch_source_t source = dispatch_source_create(DISPATCH_SOURCE_TYPE_SIGNAL, static_cast<uintptr_t>(signal), 0,
                                                          dispatch_get_main_queue());
        dispatch_source_set_event_handler(source, ^{
          stop();
        });
        dispatch_resume(source);  // kept for the rest of the process
    }
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    bool stopPending = false;
    for (const int signal : STOP_SIGNALS) {
        stopPending = stopPending || sigismember(&pending, signal) == 1;
        ::signal(signal, SIG_IGN);
    }
    if (stopPending) {
        dispatch_async(dispatch_get_main_queue(), ^{
          stop();
        });
    }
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
