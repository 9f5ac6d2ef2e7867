#pragma once
// The tapped audio's way from the platform's IO thread to the capture's own: the IO thread copies
// each buffer, with its time stamps, into storage allocated up front and returns; it never
// allocates, locks, waits or makes a system call, so a host that reads slowly never holds up the
// device. The capture's thread takes the buffers out in order.
//
// The ring holds a bounded amount of audio. The writer never looks at the reader: when the reader
// falls behind by more than the ring holds, the writer goes on over the oldest audio, and the
// reader, which checks after copying that what it copied was not written over meanwhile (as a
// sequence lock's reader does), skips what it lost and says how much.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace zentavo::mic {

// One buffer as the reader takes it out; its samples are valid until the next take.
struct RingBuffer {
    std::span<const float> samples;   // interleaved
    std::uint32_t channels = 0;       // as the platform gave it (0: not given)
    std::uint64_t atNanoseconds = 0;  // when it was captured, on the uptime clock
    std::uint64_t arrivedNanoseconds = 0;  // when it was pushed, on the same clock
    std::optional<double> sampleTime; // its first frame on the device's count, where given
    std::uint32_t device = 0;         // which of the capture's devices delivered it (made again: the next)
};

class CaptureRing {
    struct Slot;

public:
    // What the ring keeps per buffer, beside its samples.
    static const std::size_t BUFFER_RECORD_BYTES;

    // Room for `capacitySamples` samples (at least 2) in at most `capacityBuffers` buffers (at
    // least 1); both allocated here.
    CaptureRing(std::size_t capacitySamples, std::size_t capacityBuffers);

    // The IO thread's call, one at a time, with the buffer's capture time and the time it is
    // pushed. A buffer longer than half the ring cannot be taken while the next is written: it is
    // dropped whole, and counted as lost.
    void push(const float* samples, std::size_t count, std::uint32_t channels, std::uint64_t atNanoseconds,
              std::uint64_t arrivedNanoseconds, std::optional<double> sampleTime, std::uint32_t device = 0);

    // The reader's call, from one thread: hands every buffer written since the last take, in
    // order, to `handle`; where buffers were written over before they could be taken, tells
    // `lost` how many samples that cost before it hands on the buffer after them.
    template <typename Handle, typename Lost>
    void take(Handle&& handle, Lost&& lost) {
        for (;;) {
            std::uint64_t lostSamples = 0;
            const std::optional<RingBuffer> buffer = next(lostSamples);
            if (lostSamples > 0) lost(lostSamples);
            if (!buffer) return;
            handle(*buffer);
        }
    }

private:
    struct Slot {
        std::atomic<std::uint64_t> firstSample{0};  // on the running count of samples
        std::atomic<std::uint64_t> count{0};
        std::atomic<std::uint32_t> channels{0};
        std::atomic<std::uint64_t> atNanoseconds{0};
        std::atomic<std::uint64_t> arrivedNanoseconds{0};
        std::atomic<double> sampleTime{0.0};
        std::atomic<bool> hasSampleTime{false};
        std::atomic<std::uint32_t> device{0};
    };

    // The next intact buffer, skipping (and adding to `lost`) those written over; none when the
    // reader has caught up.
    std::optional<RingBuffer> next(std::uint64_t& lost);

    const std::size_t sampleCapacity;
    const std::size_t slotCapacity;
    // Shared as atomics: the reader may copy while the writer goes over the same place, and then
    // throws the copy away.
    std::unique_ptr<std::atomic<float>[]> samples;
    std::unique_ptr<Slot[]> slots;
    // What the writer has begun (reserved) and finished (written), on running counts.
    std::atomic<std::uint64_t> samplesReserved{0}, slotsReserved{0}, slotsWritten{0};
    std::atomic<std::uint64_t> samplesRefused{0};  // of buffers too long for the ring
    // The reader's own.
    std::uint64_t nextSlot = 0;
    std::uint64_t expectedSample = 0;  // where the next buffer starts when nothing was lost
    std::vector<float> taken;
};

}  // namespace zentavo::mic
