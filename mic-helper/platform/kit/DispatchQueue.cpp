// The queue handle and the uptime clock for builds without libdispatch (the Linux backends). An
// IO procedure runs on the backend's device thread, so the queue is its label alone: no worker
// thread waits behind it.

#include <time.h>

#include "AudioHardware.h"

namespace zentavo::hw {

struct DispatchQueue::Platform {
    explicit Platform(std::string label) : label(std::move(label)) {}

    std::string label;
};

DispatchQueue::DispatchQueue(std::string label) : object(std::make_shared<Platform>(std::move(label))) {}

const std::string& DispatchQueue::label() const { return object->label; }

std::uint64_t hostTimeToNanoseconds(std::uint64_t hostTime) { return hostTime; }

std::uint64_t uptimeNanoseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
}

}  // namespace zentavo::hw
