#include "TapDelivery.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <numbers>
#include <thread>

#include "PlatformThread.h"

namespace zentavo::sim {

namespace {

using Clock = std::chrono::steady_clock;

// Audio handed to the queue but not yet handled by the IO block.
struct Backlog {
    std::atomic<std::uint64_t> frames{0};
    std::atomic<std::uint64_t> bytes{0};
};

Clock::duration secondsToDuration(double seconds) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Fills `samples` with `frames` frames of the tones' sum, every channel alike, carrying on each
// tone's phase.
void synthesise(const std::vector<Tone>& tones, std::vector<double>& phases, double rate, std::size_t frames,
                std::size_t channels, std::vector<float>& samples) {
    samples.assign(frames * channels, 0.0f);
    for (std::size_t t = 0; t < tones.size(); ++t) {
        const double step = 2.0 * std::numbers::pi * tones[t].frequencyHz / rate;
        double phase = phases[t];
        for (std::size_t f = 0; f < frames; ++f) {
            const auto value = static_cast<float>(tones[t].amplitude * std::sin(phase));
            for (std::size_t c = 0; c < channels; ++c) samples[f * channels + c] += value;
            phase = std::fmod(phase + step, 2.0 * std::numbers::pi);
        }
        phases[t] = phase;
    }
}

void deliverForever(TapDeliveryPlan plan) {
    leaveStopSignalsToProgramThreads();
    TapSettings settings = plan.settings;
    std::vector<double> phases(plan.tones.size(), 0.0);
    const auto backlog = std::make_shared<Backlog>();
    double sampleTime = 0.0;
    // Deadlines count from the start of the current settings, so that a changed rate or buffer
    // size paces the buffers after it without a jump.
    Clock::time_point scheduleStart = Clock::now(), deadline = scheduleStart, lastPoll = scheduleStart;
    for (std::uint64_t cycle = 1;; ++cycle) {
        const std::size_t frames = settings.framesPerBuffer;
        const std::size_t channels = std::max<std::uint32_t>(settings.channels, 1);
        deadline = scheduleStart + secondsToDuration(static_cast<double>(frames * cycle) / settings.actualRate);
        std::this_thread::sleep_until(deadline);

        const std::uint64_t bytes = frames * channels * sizeof(float);
        const bool overloaded = static_cast<double>(backlog->frames.load() + frames) > MAX_BACKLOG_SECONDS * settings.actualRate ||
                                backlog->bytes.load() + bytes > MAX_BACKLOG_BYTES;
        if (!overloaded) {
            auto samples = std::make_shared<std::vector<float>>();
            synthesise(plan.tones, phases, settings.actualRate, frames, channels, *samples);
            backlog->frames += frames;
            backlog->bytes += bytes;
            plan.queue.async([samples, backlog, sampleTime, channels, frames, bytes, block = plan.block] {
                hw::AudioBufferList input{1, {{static_cast<std::uint32_t>(channels),
                                               static_cast<std::uint32_t>(samples->size() * sizeof(float)), samples->data()}}};
                hw::AudioBufferList output{0, {{0, 0, nullptr}}};
                hw::AudioTimeStamp now{};
                now.mSampleTime = sampleTime;
                now.mHostTime = hw::uptimeNanoseconds();
                block(&now, &input, &now, &output, &now);
                backlog->frames -= frames;
                backlog->bytes -= bytes;
            });
        }
        sampleTime += static_cast<double>(frames);

        if (plan.currentSettings && Clock::now() - lastPoll >= SETTINGS_POLL_INTERVAL) {
            lastPoll = Clock::now();
            const TapSettings current = plan.currentSettings();
            if (current != settings) {
                settings = current;
                scheduleStart = deadline;
                cycle = 0;
            }
        }
    }
}

}  // namespace

void startTapDelivery(TapDeliveryPlan plan) { std::thread(deliverForever, std::move(plan)).detach(); }

}  // namespace zentavo::sim
