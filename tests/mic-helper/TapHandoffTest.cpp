// The PipeWire tap's handoff from the data thread: cycles come out whole, mixed and in order, a
// reader that falls behind loses whole cycles and sees the gap in the sample time.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "TapHandoff.h"

namespace zentavo::testing {
namespace {

using pipewire::TapCycle;
using pipewire::TapHandoff;

struct Delivered {
    TapCycle cycle;
    std::vector<float> samples;
};

// Collects what the handoff delivers; `hold` keeps its thread waiting in the first delivery.
class Collector {
public:
    void deliver(const TapCycle& cycle, std::span<const float> samples) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return !held; });
        delivered.push_back({cycle, {samples.begin(), samples.end()}});
        changed.notify_all();
    }
    void hold(bool on) {
        std::lock_guard lock(mutex);
        held = on;
        changed.notify_all();
    }
    std::vector<Delivered> waitFor(std::size_t count) {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return delivered.size() >= count; }));
        return delivered;
    }
    // Everything delivered once a cycle of `hostTime` or later has come, or when `limit` passes.
    std::vector<Delivered> waitForCycleFrom(std::uint64_t hostTime, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, limit, [&] { return !delivered.empty() && delivered.back().cycle.hostTime >= hostTime; });
        return delivered;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    std::vector<Delivered> delivered;
};

TEST(TapHandoff, CyclesComeOutMixedToMonoInOrderWithTheirTimes) {
    Collector collector;
    TapHandoff handoff([&](const TapCycle& cycle, std::span<const float> samples) { collector.deliver(cycle, samples); });
    const std::vector<float> left = {1.0f, 0.5f, -1.0f}, right = {0.0f, 0.5f, 1.0f};
    handoff.push(left.data(), right.data(), 3, 1000, 48000.0);
    handoff.push(left.data(), nullptr, 2, 2000, 44100.0);  // an input with nothing linked is silence
    handoff.push(nullptr, nullptr, 1, 3000, 44100.0);
    const std::vector<Delivered> delivered = collector.waitFor(3);
    ASSERT_EQ(delivered.size(), 3u);
    EXPECT_EQ(delivered[0].samples, (std::vector<float>{0.5f, 0.5f, 0.0f}));
    EXPECT_EQ(delivered[1].samples, (std::vector<float>{0.5f, 0.25f}));
    EXPECT_EQ(delivered[2].samples, (std::vector<float>{0.0f}));
    EXPECT_EQ(delivered[0].cycle.sampleTime, 0.0);
    EXPECT_EQ(delivered[1].cycle.sampleTime, 3.0);
    EXPECT_EQ(delivered[2].cycle.sampleTime, 5.0);
    EXPECT_EQ(delivered[1].cycle.hostTime, 2000u);
    EXPECT_EQ(delivered[1].cycle.rate, 44100.0);
}

TEST(TapHandoff, AReaderThatFallsBehindLosesWholeCyclesAndSeesTheGap) {
    Collector collector;
    collector.hold(true);
    TapHandoff handoff([&](const TapCycle& cycle, std::span<const float> samples) { collector.deliver(cycle, samples); });
    // Ten seconds of 48 kHz cycles of 1024 frames while the reader is held: far more than the
    // ring keeps (two seconds at the highest rate).
    const std::vector<float> ones(1024, 1.0f);
    constexpr int CYCLES = 470;
    for (int i = 0; i < CYCLES; ++i) handoff.push(ones.data(), ones.data(), 1024, static_cast<std::uint64_t>(i), 48000.0);
    collector.hold(false);
    // Cycles after the reader is let go, until one comes out: one that still finds the ring full
    // (the reader catching up, slowly on a busy machine) is dropped like the others.
    std::vector<Delivered> delivered;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (std::uint64_t cycle = CYCLES; std::chrono::steady_clock::now() < deadline; ++cycle) {
        handoff.push(ones.data(), ones.data(), 1024, cycle, 48000.0);
        delivered = collector.waitForCycleFrom(CYCLES, std::chrono::milliseconds(20));
        if (!delivered.empty() && delivered.back().cycle.hostTime >= CYCLES) break;
    }
    // Everything delivered is whole and in order; a cycle after the gap keeps its place in time.
    ASSERT_FALSE(delivered.empty());
    const Delivered& last = delivered.back();
    ASSERT_GE(last.cycle.hostTime, static_cast<std::uint64_t>(CYCLES)) << "nothing came after the reader was let go";
    ASSERT_LT(delivered.size(), static_cast<std::size_t>(CYCLES)) << "a held reader loses cycles";
    for (std::size_t i = 1; i < delivered.size(); ++i) {
        EXPECT_GT(delivered[i].cycle.sampleTime, delivered[i - 1].cycle.sampleTime);
        EXPECT_EQ(delivered[i].samples.size(), 1024u);
    }
    EXPECT_EQ(last.cycle.sampleTime, static_cast<double>(last.cycle.hostTime) * 1024.0) << "dropped cycles count in the sample time";
}

}  // namespace
}  // namespace zentavo::testing
