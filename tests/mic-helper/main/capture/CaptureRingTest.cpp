// The capture's ring from the platform's IO thread: buffers come out whole and in order with
// their time stamps, a reader that falls behind loses the oldest audio and learns how much, a
// reader that copies while the writer goes over the same place never hands on a torn buffer, and
// (in plain builds, whose operator new this program can replace) the writer's side never allocates.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "CaptureRing.h"

#if !defined(ZENTAVO_SANITIZED)  // the sanitizers replace operator new themselves
namespace {

// Allocations made on threads that asked to be counted (the writer's, below).
thread_local bool countingAllocations = false;
std::atomic<std::uint64_t> countedAllocations{0};

}  // namespace

void* operator new(std::size_t size) {
    if (countingAllocations) ++countedAllocations;
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
// GCC takes the replacements' own pairing of malloc and free for a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

namespace zentavo::testing {
namespace {

using mic::CaptureRing;
using mic::RingBuffer;

struct Taken {
    std::vector<float> samples;
    std::uint32_t channels;
    std::uint64_t at;
    std::uint64_t arrived;
    std::optional<double> sampleTime;
};

std::vector<Taken> takeAll(CaptureRing& ring, std::uint64_t& lost) {
    std::vector<Taken> taken;
    lost = 0;
    ring.take(
        [&](const RingBuffer& buffer) {
            taken.push_back({{buffer.samples.begin(), buffer.samples.end()}, buffer.channels, buffer.atNanoseconds,
                             buffer.arrivedNanoseconds, buffer.sampleTime});
        },
        [&](std::uint64_t samples) { lost += samples; });
    return taken;
}

TEST(CaptureRing, BuffersComeOutWholeInOrderWithTheirTimeStamps) {
    CaptureRing ring(64, 8);
    const std::vector<float> stereo = {0.1f, 0.2f, 0.3f, 0.4f}, mono = {0.5f, 0.6f, 0.7f};
    ring.push(stereo.data(), stereo.size(), 2, 1000, 1100, 0.0);
    ring.push(mono.data(), mono.size(), 1, 2000, 2100, std::nullopt);
    ring.push(mono.data(), 0, 1, 3000, 3100, 5.0);  // nothing in it: nothing comes out
    std::uint64_t lost = 1;
    const std::vector<Taken> taken = takeAll(ring, lost);
    EXPECT_EQ(lost, 0u);
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].samples, stereo);
    EXPECT_EQ(taken[0].channels, 2u);
    EXPECT_EQ(taken[0].at, 1000u);
    EXPECT_EQ(taken[0].arrived, 1100u);
    EXPECT_EQ(taken[0].sampleTime, 0.0);
    EXPECT_EQ(taken[1].samples, mono);
    EXPECT_EQ(taken[1].arrived, 2100u);
    EXPECT_EQ(taken[1].sampleTime, std::nullopt);
    EXPECT_TRUE(takeAll(ring, lost).empty());
    EXPECT_EQ(lost, 0u);
}

TEST(CaptureRing, AReaderThatFallsBehindLosesTheOldestAudioAndLearnsHowMuch) {
    // Buffer i holds 10 samples of value i; a ring of 40 samples keeps the newest four.
    struct Case {
        const char* name;
        std::size_t slots;
        std::size_t buffers;
        std::vector<float> expectedValues;  // of the buffers taken
        std::uint64_t expectedLost;
    };
    const Case cases[] = {
        {"samples run out first", 100, 10, {6, 7, 8, 9}, 60},
        {"slots run out first", 3, 10, {7, 8, 9}, 70},
        {"nothing written over", 100, 4, {0, 1, 2, 3}, 0},
    };
    for (const Case& c : cases) {
        CaptureRing ring(40, c.slots);
        for (std::size_t i = 0; i < c.buffers; ++i) {
            const std::vector<float> buffer(10, static_cast<float>(i));
            ring.push(buffer.data(), buffer.size(), 1, i, i, static_cast<double>(i * 10));
        }
        std::uint64_t lost = 0;
        const std::vector<Taken> taken = takeAll(ring, lost);
        std::vector<float> values;
        for (const Taken& buffer : taken) {
            values.push_back(buffer.samples.front());
            EXPECT_EQ(buffer.samples, std::vector<float>(10, buffer.samples.front())) << c.name;
            EXPECT_EQ(buffer.sampleTime, buffer.samples.front() * 10.0) << c.name;
        }
        EXPECT_EQ(values, c.expectedValues) << c.name;
        EXPECT_EQ(lost, c.expectedLost) << c.name;
        // Caught up: the next buffer comes out with nothing more lost.
        const std::vector<float> next(10, 99.0f);
        ring.push(next.data(), next.size(), 1, 99, 99, 990.0);
        const std::vector<Taken> after = takeAll(ring, lost);
        ASSERT_EQ(after.size(), 1u) << c.name;
        EXPECT_EQ(after[0].samples, next) << c.name;
        EXPECT_EQ(lost, 0u) << c.name;
    }
}

TEST(CaptureRing, ABufferLongerThanHalfTheRingIsDroppedWholeAndCounted) {
    CaptureRing ring(40, 8);
    const std::vector<float> longBuffer(21, 1.0f), shortBuffer(20, 2.0f);
    ring.push(longBuffer.data(), longBuffer.size(), 1, 1, 1, 0.0);
    ring.push(shortBuffer.data(), shortBuffer.size(), 1, 2, 2, 21.0);
    std::uint64_t lost = 0;
    const std::vector<Taken> taken = takeAll(ring, lost);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].samples, shortBuffer);
    EXPECT_EQ(lost, 21u);
}

TEST(CaptureRing, AReaderRacingTheWriterNeverTakesATornBufferAndAccountsForEverySample) {
    // A small ring and a reader that takes out as fast as it can: the writer goes over places the
    // reader is copying. Buffer i holds its index in every sample, so a torn copy shows.
    CaptureRing ring(256, 16);
    constexpr std::uint64_t BUFFERS = 200000;
    constexpr std::size_t SIZE = 32;
    std::atomic<bool> written{false};
    std::thread writer([&] {
        std::vector<float> buffer(SIZE);
        for (std::uint64_t i = 0; i < BUFFERS; ++i) {
            std::fill(buffer.begin(), buffer.end(), static_cast<float>(i));
            ring.push(buffer.data(), buffer.size(), 1, i, i, static_cast<double>(i * SIZE));
        }
        written = true;
    });
    std::uint64_t takenSamples = 0, lostSamples = 0, torn = 0, outOfOrder = 0, pendingLoss = 0, misplacedLosses = 0;
    double previous = -1.0;
    const auto takeSome = [&] {
        ring.take(
            [&](const RingBuffer& buffer) {
                takenSamples += buffer.samples.size();
                const float index = buffer.samples.front();
                if (buffer.samples.size() != SIZE ||
                    std::any_of(buffer.samples.begin(), buffer.samples.end(), [index](float s) { return s != index; }) ||
                    buffer.sampleTime != index * static_cast<double>(SIZE) ||
                    buffer.atNanoseconds != static_cast<std::uint64_t>(index)) {
                    ++torn;
                }
                if (index <= previous) ++outOfOrder;
                // A loss is told before the buffer after it: the gap matches it.
                if (pendingLoss != static_cast<std::uint64_t>(index - previous - 1) * SIZE) ++misplacedLosses;
                pendingLoss = 0;
                previous = index;
            },
            [&](std::uint64_t samples) {
                lostSamples += samples;
                pendingLoss += samples;
            });
    };
    while (!written) takeSome();
    writer.join();
    takeSome();
    EXPECT_EQ(torn, 0u);
    EXPECT_EQ(outOfOrder, 0u);
    EXPECT_EQ(misplacedLosses, 0u);
    EXPECT_EQ(previous, static_cast<double>(BUFFERS - 1)) << "the last buffer comes out";
    EXPECT_EQ(takenSamples + lostSamples, BUFFERS * SIZE);
}

#if !defined(ZENTAVO_SANITIZED)
TEST(CaptureRing, TheWritersSideNeverAllocates) {
    CaptureRing ring(48000, 1024);
    std::uint64_t allocations = 0;
    std::thread writer([&] {
        const std::vector<float> buffer(480, 0.25f);
        countingAllocations = true;
        const std::uint64_t before = countedAllocations;
        // Far more than the ring holds, nobody taking: the writer goes over old audio.
        for (int i = 0; i < 5000; ++i) ring.push(buffer.data(), buffer.size(), 2, static_cast<std::uint64_t>(i), static_cast<std::uint64_t>(i), i * 240.0);
        allocations = countedAllocations - before;
        countingAllocations = false;
    });
    writer.join();
    EXPECT_EQ(allocations, 0u);
    // The counter counts: the reader's first take allocates its copy.
    countingAllocations = true;
    const std::uint64_t before = countedAllocations;
    std::uint64_t lost = 0;
    EXPECT_FALSE(takeAll(ring, lost).empty());
    EXPECT_GT(countedAllocations - before, 0u);
    countingAllocations = false;
}
#endif

}  // namespace
}  // namespace zentavo::testing
