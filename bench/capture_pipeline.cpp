// Throughput of the capture's conversion: the resampler alone and the whole IO path (rate
// detector, resampler, pending samples, one write and one flush per block to /dev/null), as a
// multiple of real time, and the heap allocations each captured buffer costs in steady state.
// Then the platform thread's own work per callback (the copy into the capture's ring), timed
// callback by callback with a reader that has stalled and with one that takes as the capture does.
// Prints Markdown tables.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <numbers>
#include <thread>
#include <vector>

#include "CapturePipeline.h"
#include "CaptureRing.h"
#include "StandardStreamOutput.h"
#include "ToolCommandLine.h"
#include "SystemAudioTapCapture.h"

namespace {

// Heap allocations made by this program, counted by the replaced operator new below.
std::size_t allocationCount = 0;

}  // namespace

void* operator new(std::size_t size) {
    ++allocationCount;
    if (void* memory = std::malloc(size ? size : 1)) return memory;
    throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

using namespace zentavo::mic;
using Clock = std::chrono::steady_clock;

constexpr double AUDIO_SECONDS = 600.0;  // per configuration
constexpr std::size_t WARM_UP_BUFFERS = 100;

std::vector<float> toneBuffer(double rate, std::uint32_t channels, std::size_t frames) {
    std::vector<float> samples;
    for (std::size_t f = 0; f < frames; ++f) {
        const auto value = static_cast<float>(0.25 * std::sin(2.0 * std::numbers::pi * 440.0 * f / rate));
        for (std::uint32_t c = 0; c < channels; ++c) samples.push_back(value);
    }
    return samples;
}

struct Result {
    double realTimeMultiple;
    double allocationsPerBuffer;
};

template <typename PerBuffer>
Result measure(std::size_t buffers, std::size_t framesPerBuffer, double rate, PerBuffer&& perBuffer) {
    for (std::size_t i = 0; i < WARM_UP_BUFFERS; ++i) perBuffer();
    const std::size_t allocationsBefore = allocationCount;
    const auto start = Clock::now();
    for (std::size_t i = 0; i < buffers; ++i) perBuffer();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const double audio = static_cast<double>(buffers * framesPerBuffer) / rate;
    return {audio / elapsed, static_cast<double>(allocationCount - allocationsBefore) / static_cast<double>(buffers)};
}

struct CallbackTimes {
    double medianMicroseconds;
    double p999Microseconds;
    double worstMicroseconds;
    double allocationsPerCallback;
};

// `callbacks` pushes of a 10 ms stereo 48 kHz buffer into a ring sized as the capture sizes it,
// each timed; the reader, when there is one, takes every 5 ms on a thread of its own.
CallbackTimes timeCallbacks(std::size_t callbacks, bool readerTakes) {
    const std::vector<float> buffer = toneBuffer(48000.0, 2, 480);
    const std::unique_ptr<CaptureRing> ring = ringForTap(48000.0, 2);
    std::atomic<bool> running{true};
    std::thread reader([&] {
        while (running && readerTakes) {
            ring->take([](const RingBuffer&) {}, [](std::uint64_t) {});
            std::this_thread::sleep_for(TAKE_INTERVAL);
        }
    });
    std::vector<double> times(callbacks);
    const std::size_t allocationsBefore = allocationCount;
    for (std::size_t i = 0; i < callbacks; ++i) {
        const auto start = Clock::now();
        ring->push(buffer.data(), buffer.size(), 2, i, i, static_cast<double>(i * 480));
        times[i] = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    }
    const double allocations = static_cast<double>(allocationCount - allocationsBefore) / static_cast<double>(callbacks);
    running = false;
    reader.join();
    std::sort(times.begin(), times.end());
    return {times[callbacks / 2], times[callbacks * 999 / 1000], times.back(), allocations};
}

}  // namespace

namespace {

constexpr char USAGE[] =
    "usage: zentavo-bench-capture-pipeline\n"
    "  Throughput and allocations of capture-incoming's conversion of tapped audio, as a Markdown table.\n";

}  // namespace

int main(int argc, char** argv) {
    if (const auto answered = zentavo::tools::answerHelpOrVersion(argc, argv, "zentavo-bench-capture-pipeline", USAGE)) {
        return *answered;
    }
    if (argc > 1) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    std::FILE* sink = std::fopen("/dev/null", "w");
    std::FILE* messages = std::fopen("/dev/null", "w");
    std::printf("10 ms buffers of a 440 Hz tone, %.0f s of audio per row; the IO path writes to /dev/null.\n\n", AUDIO_SECONDS);
    std::printf("| Input | resampler (x real time) | resampler allocations per buffer | IO path (x real time) | IO path allocations per buffer |\n");
    std::printf("|---|---:|---:|---:|---:|\n");
    for (const double rate : {44100.0, 48000.0, 96000.0}) {
        for (const std::uint32_t channels : {1u, 2u}) {
            const auto frames = static_cast<std::size_t>(rate / 100.0);
            const std::vector<float> buffer = toneBuffer(rate, channels, frames);
            const auto sampleCount = static_cast<std::int64_t>(buffer.size());
            const auto buffers = static_cast<std::size_t>(AUDIO_SECONDS * 100.0);

            MonoResampler resampler(rate, channels);
            std::vector<float> converted;
            std::size_t produced = 0;
            const Result alone = measure(buffers, frames, rate, [&] {
                converted.clear();
                produced += resampler.process(buffer.data(), sampleCount, converted);
            });

            StandardStreamOutput output(sink, messages);
            CapturePipeline pipeline(rate, channels, output);
            std::uint64_t now = 0;
            const Result path = measure(buffers, frames, rate, [&] {
                pipeline.handleBuffer(buffer.data(), sampleCount, now);
                now += 10000000;  // 10 ms
            });
            std::printf("| %.1f kHz, %s | %.0f | %.1f | %.0f | %.1f |\n", rate / 1000.0, channels == 1 ? "mono" : "stereo",
                        alone.realTimeMultiple, alone.allocationsPerBuffer, path.realTimeMultiple, path.allocationsPerBuffer);
            std::fflush(stdout);
            if (produced == 0) return 1;
        }
    }
    std::fclose(sink);
    std::fclose(messages);

    const auto callbacks = static_cast<std::size_t>(AUDIO_SECONDS * 100.0);
    std::printf("\nThe platform thread's work per callback: one 10 ms stereo 48 kHz buffer into the capture's ring, "
                "%zu callbacks per row, each timed.\n\n", callbacks);
    std::printf("| Reader | median (us) | 99.9th percentile (us) | worst (us) | allocations per callback |\n");
    std::printf("|---|---:|---:|---:|---:|\n");
    for (const bool readerTakes : {false, true}) {
        const CallbackTimes times = timeCallbacks(callbacks, readerTakes);
        std::printf("| %s | %.2f | %.2f | %.2f | %.1f |\n", readerTakes ? "takes every 5 ms" : "stalled (takes nothing)",
                    times.medianMicroseconds, times.p999Microseconds, times.worstMicroseconds, times.allocationsPerCallback);
    }
    return 0;
}
