// The input sample-rate detector and the mono resampler driven by arbitrary frame counts, clock
// readings, rates, channel counts and samples: no crash, no hang, and only finite-rate output of a
// bounded size.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "InputSampleRateDetector.h"
#include "MonoResampler.h"

namespace {

struct Reader {
    const std::uint8_t* data;
    std::size_t size;

    template <typename T>
    T take() {
        T value{};
        const std::size_t n = std::min(sizeof(T), size);
        if (n > 0) std::memcpy(&value, data, n);
        data += n;
        size -= n;
        return value;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader input{data, size};
    const double initialRate = input.take<double>();
    const auto channels = static_cast<std::int64_t>(input.take<std::int8_t>());
    zentavo::mic::InputSampleRateDetector detector(initialRate);
    zentavo::mic::MonoResampler resampler(initialRate, channels);
    std::uint64_t clock = input.take<std::uint32_t>();
    std::vector<float> out;
    while (input.size > 0) {
        switch (input.take<std::uint8_t>() % 4) {
            case 0: {  // a buffer arrives
                const auto frames = input.take<std::int64_t>();
                clock += input.take<std::uint32_t>();
                if (const std::optional<double> rate = detector.observe(frames, clock)) {
                    if (std::find(zentavo::mic::SUPPORTED_SAMPLE_RATES.begin(), zentavo::mic::SUPPORTED_SAMPLE_RATES.end(),
                                  *rate) == zentavo::mic::SUPPORTED_SAMPLE_RATES.end()) {
                        std::abort();
                    }
                    resampler.updateSourceRate(*rate);
                }
                break;
            }
            case 1: {  // the clock reading jumps anywhere, backwards included
                clock = input.take<std::uint64_t>();
                break;
            }
            case 2: {  // the source rate changes to anything
                resampler.updateSourceRate(input.take<double>());
                break;
            }
            case 3: {  // samples to convert, read from the input itself
                const std::size_t count = std::min<std::size_t>(input.take<std::uint16_t>() % 4096, input.size / sizeof(float));
                std::vector<float> samples(count);
                if (count > 0) std::memcpy(samples.data(), input.data, count * sizeof(float));
                input.data += count * sizeof(float);
                input.size -= count * sizeof(float);
                out.clear();
                const std::size_t appended = resampler.process(samples.data(), static_cast<std::int64_t>(count), out);
                // Never more than 16 outputs per input sample (the lowest valid rate is 1 kHz), plus the carry.
                if (appended != out.size() || out.size() > count * 16 + 2) std::abort();
                break;
            }
        }
    }
    return 0;
}
