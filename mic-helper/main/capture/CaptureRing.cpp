#include "CaptureRing.h"

#include <algorithm>

namespace zentavo::mic {

const std::size_t CaptureRing::BUFFER_RECORD_BYTES = sizeof(CaptureRing::Slot);

CaptureRing::CaptureRing(std::size_t capacitySamples, std::size_t capacityBuffers)
    : sampleCapacity(std::max<std::size_t>(capacitySamples, 2)),
      slotCapacity(std::max<std::size_t>(capacityBuffers, 1)),
      samples(new std::atomic<float>[sampleCapacity]),
      slots(new Slot[slotCapacity]) {
    for (std::size_t i = 0; i < sampleCapacity; ++i) samples[i].store(0.0f, std::memory_order_relaxed);
}

void CaptureRing::push(const float* data, std::size_t count, std::uint32_t channels, std::uint64_t atNanoseconds,
                       std::uint64_t arrivedNanoseconds, std::optional<double> sampleTime, std::uint32_t device) {
    if (count == 0 || data == nullptr) return;
    if (count > sampleCapacity / 2) {
        samplesRefused.fetch_add(count, std::memory_order_relaxed);
        return;
    }
    const std::uint64_t first = samplesReserved.load(std::memory_order_relaxed);
    const std::uint64_t slot = slotsReserved.load(std::memory_order_relaxed);
    // Announced before anything is written over, so that a reader copying the old contents
    // finds out afterwards: every store below releases the announcement with it.
    samplesReserved.store(first + count, std::memory_order_relaxed);
    slotsReserved.store(slot + 1, std::memory_order_relaxed);
    constexpr auto WRITE = std::memory_order_release;
    for (std::size_t i = 0; i < count; ++i) samples[(first + i) % sampleCapacity].store(data[i], WRITE);
    Slot& entry = slots[slot % slotCapacity];
    entry.firstSample.store(first, WRITE);
    entry.count.store(count, WRITE);
    entry.channels.store(channels, WRITE);
    entry.atNanoseconds.store(atNanoseconds, WRITE);
    entry.arrivedNanoseconds.store(arrivedNanoseconds, WRITE);
    entry.sampleTime.store(sampleTime.value_or(0.0), WRITE);
    entry.hasSampleTime.store(sampleTime.has_value(), WRITE);
    entry.device.store(device, WRITE);
    slotsWritten.store(slot + 1, std::memory_order_release);
}

std::optional<RingBuffer> CaptureRing::next(std::uint64_t& lost) {
    lost += samplesRefused.exchange(0, std::memory_order_relaxed);
    for (;;) {
        const std::uint64_t written = slotsWritten.load(std::memory_order_acquire);
        if (nextSlot == written) return std::nullopt;
        if (written - nextSlot > slotCapacity) nextSlot = written - slotCapacity;  // those slots are reused
        // Each load acquires what the writer announced before the store it reads, so whatever the
        // copies below see of the writer's later work, the reservations it made before that work
        // are seen after them: a slot or samples reserved again mean the copy is not whole.
        constexpr auto READ = std::memory_order_acquire;
        const Slot& entry = slots[nextSlot % slotCapacity];
        const std::uint64_t first = entry.firstSample.load(READ);
        const std::uint64_t count = entry.count.load(READ);
        RingBuffer buffer;
        buffer.channels = entry.channels.load(READ);
        buffer.atNanoseconds = entry.atNanoseconds.load(READ);
        buffer.arrivedNanoseconds = entry.arrivedNanoseconds.load(READ);
        if (entry.hasSampleTime.load(READ)) buffer.sampleTime = entry.sampleTime.load(READ);
        buffer.device = entry.device.load(READ);
        // A slot being written over may hold anything: its count is checked before it is used.
        const bool plausible = count > 0 && count <= sampleCapacity / 2 &&
                               samplesReserved.load(std::memory_order_relaxed) - first <= sampleCapacity;
        if (plausible) {
            taken.resize(count);
            for (std::size_t i = 0; i < count; ++i) taken[i] = samples[(first + i) % sampleCapacity].load(READ);
        }
        const bool intact = plausible && slotsReserved.load(std::memory_order_relaxed) - nextSlot <= slotCapacity &&
                            samplesReserved.load(std::memory_order_relaxed) - first <= sampleCapacity;
        ++nextSlot;
        if (!intact) continue;  // counted when the next intact buffer shows where it starts
        if (first > expectedSample) lost += first - expectedSample;
        expectedSample = first + count;
        buffer.samples = std::span<const float>(taken.data(), count);
        return buffer;
    }
}

}  // namespace zentavo::mic
