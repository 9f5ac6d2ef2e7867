/*
 * Passes audio cycles from one producer thread to a worker that may take its time. push mixes a
 * cycle to mono into a ring of samples, adds a record saying where it lies, and posts a semaphore;
 * the worker copies each recorded cycle out, frees its room and calls deliver. The read and write
 * counters only grow and are reduced modulo the ring size on access. push neither locks nor waits,
 * so a full ring costs the newest cycle.
 */
#include "TapHandoff.h"

#include <cerrno>

namespace zentavo::pipewire {

namespace {

// Two seconds at the highest rate a graph runs at, and more cycles than the shortest quantum
// fills them with: the ring bounds what a stalled reader holds back, as the queue after it does.
constexpr std::size_t RING_SAMPLES = 2 * 192000;
constexpr std::size_t RING_CYCLES = 16384;

}  // namespace

TapHandoff::TapHandoff(Deliver deliver)
    : deliver(std::move(deliver)), samples(RING_SAMPLES, 0.0f), records(RING_CYCLES) {
    ::sem_init(&ready, 0, 0);
    // Started last, when the semaphore and both rings are ready for it.
    worker = std::thread([this] { run(); });
}

TapHandoff::~TapHandoff() {
    // Set before the post, so the woken worker sees it and leaves; cycles still queued are not
    // delivered.
    stopping = true;
    ::sem_post(&ready);
    worker.join();
    ::sem_destroy(&ready);
}

void TapHandoff::push(const float* left, const float* right, std::uint32_t frames, std::uint64_t hostTime, double rate) {
    const TapCycle cycle{sampleTime, hostTime, rate};
    // Advanced even for a cycle dropped below, so the next delivered one shows the gap in its
    // sample time.
    sampleTime += static_cast<double>(frames);
    const std::uint64_t written = samplesWritten.load(std::memory_order_relaxed);
    const std::uint64_t record = recordsWritten.load(std::memory_order_relaxed);
    if (frames == 0 || frames > RING_SAMPLES || written + frames - samplesRead.load(std::memory_order_acquire) > RING_SAMPLES ||
        record - recordsRead.load(std::memory_order_acquire) >= RING_CYCLES) {
        return;  // dropped: the reader is that far behind
    }
    for (std::uint32_t i = 0; i < frames; ++i) {
        // A missing channel counts as silence but the sum is still halved: 0.8 on the left alone
        // gives 0.4.
        samples[(written + i) % RING_SAMPLES] = ((left ? left[i] : 0.0f) + (right ? right[i] : 0.0f)) * 0.5f;
    }
    records[record % RING_CYCLES] = Record{cycle, written, frames};
    // The record count is published last: a reader that sees it also sees the samples and the
    // record.
    samplesWritten.store(written + frames, std::memory_order_release);
    recordsWritten.store(record + 1, std::memory_order_release);
    ::sem_post(&ready);
}

void TapHandoff::run() {
    std::vector<float> cycleSamples;
    for (;;) {
        while (::sem_wait(&ready) != 0 && errno == EINTR) {
        }
        if (stopping) return;
        for (std::uint64_t record = recordsRead.load(std::memory_order_relaxed);
             record != recordsWritten.load(std::memory_order_acquire); ++record) {
            const Record& taken = records[record % RING_CYCLES];
            cycleSamples.resize(taken.frames);
            for (std::uint32_t i = 0; i < taken.frames; ++i) cycleSamples[i] = samples[(taken.firstSample + i) % RING_SAMPLES];
            const TapCycle cycle = taken.cycle;
            // Room is given back before deliver runs, so a slow block does not hold this cycle's
            // space. The record may be overwritten from then on, hence the copies.
            samplesRead.store(taken.firstSample + taken.frames, std::memory_order_release);
            recordsRead.store(record + 1, std::memory_order_release);
            deliver(cycle, cycleSamples);
            if (stopping) return;
        }
    }
}

}  // namespace zentavo::pipewire
