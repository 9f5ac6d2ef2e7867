#include "TapDelivery.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <numbers>
#include <thread>

#include "kit/PlatformThread.h"

namespace zentavo::sim {

namespace {

using Clock = std::chrono::steady_clock;

// Longer than any process runs: a schedule this far ahead is treated as never.
constexpr double FOREVER_SECONDS = 1e9;

// The device's IO thread, which calls the IO block, and the thread that watches the tap's settings.
constexpr char DEVICE_THREAD_NAME[] = "sim-device-io";
constexpr char WATCHER_THREAD_NAME[] = "sim-tap-watch";

Clock::duration secondsToDuration(double seconds) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::min(seconds, FOREVER_SECONDS)));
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

// The device's clock in the uptime clock's nanoseconds (both count from the same boot).
std::uint64_t hostTime(Clock::time_point at) {
    const auto sinceEpoch = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    return sinceEpoch > 0 ? static_cast<std::uint64_t>(sinceEpoch) : 0;
}

class Delivery final : public TapDeliveryControl {
public:
    explicit Delivery(TapDeliveryPlan plan)
        : plan(std::move(plan)), settings(this->plan.state.settings), tones(this->plan.state.tones), phases(tones.size(), 0.0) {}

    void stop() override {
        std::unique_lock lock(stopMutex);
        stopping = true;
        stopped.wait(lock, [this] { return !delivering; });
    }

    void run() {
        // Deadlines count from the start of the current settings, so that a changed rate or
        // buffer size paces the buffers after it without a jump.
        scheduleStart = lastPoll = Clock::now();
        for (std::uint64_t cycle = 1; !stopRequested(); ++cycle) {
            const Clock::time_point deadline =
                scheduleStart + secondsToDuration(static_cast<double>(settings.framesPerBuffer) *
                                                  static_cast<double>(cycle) / settings.actualRate);
            if (!waitUntil(deadline)) {
                cycle = 0;  // new settings: the schedule starts again now
                continue;
            }
            if (stopRequested()) break;
            if (!settings.stalled) deliver(deadline);
            if (Clock::now() - lastPoll >= SETTINGS_POLL_INTERVAL && settingsChanged()) {
                scheduleStart = deadline;
                cycle = 0;
            }
        }
        doneDelivering();
    }

private:
    // Sleeps until `deadline` in steps no longer than the poll interval; false when the settings
    // changed meanwhile (the schedule then restarts from now).
    bool waitUntil(Clock::time_point deadline) {
        for (;;) {
            const Clock::time_point now = Clock::now();
            if (now >= deadline || stopRequested()) return true;
            std::this_thread::sleep_until(std::min(deadline, now + SETTINGS_POLL_INTERVAL));
            if (Clock::now() < deadline && Clock::now() - lastPoll >= SETTINGS_POLL_INTERVAL && settingsChanged()) {
                scheduleStart = Clock::now();
                return false;
            }
        }
    }

    // Takes what the watcher found: new tones from the next buffer on; true when the settings
    // changed (the schedule then restarts).
    bool settingsChanged() {
        lastPoll = Clock::now();
        if (!statePending.load()) return false;
        std::unique_lock slot(stateMutex, std::try_to_lock);
        if (!slot.owns_lock()) return false;  // the watcher is handing over: next time
        statePending = false;
        if (watchedState.tones != tones) takeTones(watchedState.tones);
        if (watchedState.settings == settings) return false;
        settings = watchedState.settings;
        return true;
    }

    // A tone that goes on sounding keeps its phase; a new one starts at 0.
    void takeTones(const std::vector<Tone>& next) {
        std::vector<double> nextPhases(next.size(), 0.0);
        std::vector<bool> carried(tones.size(), false);
        for (std::size_t n = 0; n < next.size(); ++n) {
            for (std::size_t t = 0; t < tones.size(); ++t) {
                if (carried[t] || !(tones[t] == next[n])) continue;
                carried[t] = true;
                nextPhases[n] = phases[t];
                break;
            }
        }
        tones = next;
        phases = std::move(nextPhases);
    }

public:
    // The watcher's loop, on a thread of its own: asking for the state may read and parse the
    // machine file, which takes its time and may find the file busy; none of that may hold up
    // the delivery of audio.
    void watchState() {
        TapState seen = plan.state;
        while (!stopRequested()) {
            std::this_thread::sleep_for(SETTINGS_POLL_INTERVAL);
            TapState current = plan.currentState();
            if (current == seen) continue;
            seen = current;
            const std::lock_guard slot(stateMutex);
            watchedState = std::move(current);
            statePending = true;
        }
    }

private:
    bool stopRequested() {
        std::lock_guard lock(stopMutex);
        return stopping;
    }

    // The delivering thread's last word: it calls the block no more.
    void doneDelivering() {
        std::lock_guard lock(stopMutex);
        delivering = false;
        stopped.notify_all();
    }

    // One cycle to the IO block, called here as the platform's IO thread calls it; the buffers
    // are this thread's own, reused from cycle to cycle.
    void deliver(Clock::time_point deadline) {
        const std::size_t frames = settings.framesPerBuffer;
        const std::size_t channels = std::max<std::uint32_t>(settings.channels, 1);
        const std::size_t streams = plan.deviceInputStreams + 1;
        synthesise(tones, phases, settings.actualRate, frames, channels, tap);
        if (plan.deviceInputStreams > 0) {
            synthesise({{DEVICE_INPUT_TONE_HZ, DEVICE_INPUT_AMPLITUDE}}, devicePhase, settings.actualRate, frames, 1, device);
        }
        // The buffer list: the device's input streams, then the tap's; a stream the IO procedure
        // does not use comes without data.
        list.resize((offsetof(hw::AudioBufferList, mBuffers) + streams * sizeof(hw::AudioBuffer) + sizeof(std::uint64_t) - 1) /
                    sizeof(std::uint64_t));
        auto* input = reinterpret_cast<hw::AudioBufferList*>(list.data());
        input->mNumberBuffers = static_cast<std::uint32_t>(streams);
        hw::AudioBuffer* buffers = input->mBuffers;
        for (std::size_t i = 0; i < streams; ++i) {
            const bool used = plan.streamsOn.empty() || (i < plan.streamsOn.size() && plan.streamsOn[i]);
            std::vector<float>& data = i + 1 == streams ? tap : device;
            buffers[i] = {static_cast<std::uint32_t>(i + 1 == streams ? channels : 1),
                          used ? static_cast<std::uint32_t>(data.size() * sizeof(float)) : 0u, used ? data.data() : nullptr};
        }
        hw::AudioTimeStamp stamp{};
        stamp.mSampleTime = sampleTime;
        stamp.mHostTime = hostTime(deadline);
        stamp.mFlags = hw::kAudioTimeStampSampleTimeValid | hw::kAudioTimeStampHostTimeValid;
        hw::AudioBufferList output{0, {{0, 0, nullptr}}};
        hw::AudioTimeStamp now{};
        now.mHostTime = hw::uptimeNanoseconds();
        now.mFlags = hw::kAudioTimeStampHostTimeValid;
        plan.block(&now, input, &stamp, &output, &now);
        sampleTime += static_cast<double>(frames);
    }

    TapDeliveryPlan plan;
    TapSettings settings;
    std::vector<Tone> tones;
    std::mutex stateMutex;
    TapState watchedState;                   // under stateMutex
    std::atomic<bool> statePending{false};
    std::vector<double> phases;
    std::vector<double> devicePhase = {0.0};
    std::vector<float> tap, device;       // the cycle's samples
    std::vector<std::uint64_t> list;      // the cycle's buffer list, aligned
    double sampleTime = 0.0;
    Clock::time_point scheduleStart, lastPoll;
    std::mutex stopMutex;
    std::condition_variable stopped;
    bool stopping = false;    // under stopMutex
    bool delivering = true;   // under stopMutex: the delivering thread may still call the block
};

}  // namespace

std::shared_ptr<TapDeliveryControl> startTapDelivery(TapDeliveryPlan plan) {
    const bool watched = static_cast<bool>(plan.currentState);
    const auto delivery = std::make_shared<Delivery>(std::move(plan));
    platform::startPlatformThread(DEVICE_THREAD_NAME, [delivery] { delivery->run(); }).detach();
    if (watched) platform::startPlatformThread(WATCHER_THREAD_NAME, [delivery] { delivery->watchState(); }).detach();
    return delivery;
}

}  // namespace zentavo::sim
