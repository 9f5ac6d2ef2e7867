// The main thread's run loop on the simulated system: the thread has nothing else to serve, so the
// loop is the timer itself, firing at absolute deadlines so that the interval does not drift.

#include <thread>

#include "AudioHardware.h"

namespace zentavo::hw {

void runMainLoopWithRepeatingTimer(std::chrono::seconds interval, const std::function<void()>& onFire) {
    for (auto next = std::chrono::steady_clock::now() + interval;; next += interval) {
        std::this_thread::sleep_until(next);
        onFire();
    }
}

}  // namespace zentavo::hw
