#pragma once
// The tap's way from PipeWire's real-time data thread to the IO procedure: the data thread mixes
// each cycle to mono straight into a ring allocated up front and posts a semaphore, and nothing
// else (no allocation, no lock, no waiting); a thread of the tap's own takes the cycles out and
// hands them on. A cycle that finds the ring full is dropped whole, as an overloaded device drops
// it, and its frames still count in the sample time, so the reader sees the gap for what it is.

#include <semaphore.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <thread>
#include <vector>

namespace zentavo::pipewire {

struct TapCycle {
    double sampleTime = 0.0;     // the cycle's first frame on the tap's count of frames
    std::uint64_t hostTime = 0;  // the cycle's time on the uptime clock, in nanoseconds
    double rate = 0.0;           // the graph's rate in that cycle
};

class TapHandoff {
public:
    // Cycles are handed to `deliver` on the handoff's thread, in order, with their mono samples.
    using Deliver = std::function<void(const TapCycle&, std::span<const float>)>;

    explicit TapHandoff(Deliver deliver);
    ~TapHandoff();  // stops its thread; nothing is delivered after it returns
    TapHandoff(const TapHandoff&) = delete;
    TapHandoff& operator=(const TapHandoff&) = delete;

    // The data thread's one call per cycle: `frames` frames of the two inputs (either may be
    // absent: silence), mixed to mono. Never allocates, locks or waits.
    void push(const float* left, const float* right, std::uint32_t frames, std::uint64_t hostTime, double rate);

private:
    void run();

    struct Record {
        TapCycle cycle;
        std::uint64_t firstSample = 0;  // on the ring's running count
        std::uint32_t frames = 0;
    };

    Deliver deliver;
    std::vector<float> samples;  // the ring, indexed by a running count modulo its size
    std::vector<Record> records;
    std::atomic<std::uint64_t> samplesWritten{0}, samplesRead{0};
    std::atomic<std::uint64_t> recordsWritten{0}, recordsRead{0};
    double sampleTime = 0.0;  // the data thread's alone
    sem_t ready{};
    std::atomic<bool> stopping{false};
    std::thread worker;
};

}  // namespace zentavo::pipewire
