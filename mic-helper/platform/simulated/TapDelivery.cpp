#include "TapDelivery.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <numbers>
#include <thread>

#include "PlatformThread.h"

namespace zentavo::sim {

namespace {

// Buffers handed to the queue but not yet handled. Beyond this backlog (about two seconds at
// 10 ms buffers) a cycle is dropped, as an overloaded device drops IO cycles, so a consumer that
// stalls cannot make the queue grow without bound.
constexpr int MAX_PENDING_BUFFERS = 200;

void deliverForever(TapDeliveryPlan plan) {
    leaveStopSignalsToProgramThreads();
    const std::size_t frames = plan.framesPerBuffer;
    const std::size_t channels = std::max<std::uint32_t>(plan.channels, 1);
    const double secondsPerBuffer = static_cast<double>(frames) / plan.actualRate;
    std::vector<double> phases(plan.tones.size(), 0.0);
    auto pending = std::make_shared<std::atomic<int>>(0);
    const auto start = std::chrono::steady_clock::now();

    for (std::uint64_t cycle = 0;; ++cycle) {
        std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                  std::chrono::duration<double>(secondsPerBuffer * (cycle + 1))));
        auto samples = std::make_shared<std::vector<float>>(frames * channels, 0.0f);
        for (std::size_t t = 0; t < plan.tones.size(); ++t) {
            const double step = 2.0 * std::numbers::pi * plan.tones[t].frequencyHz / plan.actualRate;
            double phase = phases[t];
            for (std::size_t f = 0; f < frames; ++f) {
                const auto value = static_cast<float>(plan.tones[t].amplitude * std::sin(phase));
                for (std::size_t c = 0; c < channels; ++c) (*samples)[f * channels + c] += value;
                phase = std::fmod(phase + step, 2.0 * std::numbers::pi);
            }
            phases[t] = phase;
        }
        if (pending->load() >= MAX_PENDING_BUFFERS) continue;
        pending->fetch_add(1);
        const double sampleTime = static_cast<double>(cycle * frames);
        plan.queue.async([samples, pending, sampleTime, channels, block = plan.block] {
            hw::AudioBufferList input{1, {{static_cast<std::uint32_t>(channels),
                                           static_cast<std::uint32_t>(samples->size() * sizeof(float)), samples->data()}}};
            hw::AudioBufferList output{0, {{0, 0, nullptr}}};
            const hw::AudioTimeStamp now{sampleTime, hw::uptimeNanoseconds()};
            block(&now, &input, &now, &output, &now);
            pending->fetch_sub(1);
        });
    }
}

}  // namespace

void startTapDelivery(TapDeliveryPlan plan) { std::thread(deliverForever, std::move(plan)).detach(); }

}  // namespace zentavo::sim
