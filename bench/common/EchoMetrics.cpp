/*
 * Compares the cleaned signal with the microphone to measure echo removal, and with the clean
 * near-end talk to measure how well that talk survived. Sample ranges restrict each figure to the
 * stretches where it has meaning. A canceller may delay its output, so the near-end figures take a
 * lag, which bestLag can find beforehand. Silent or empty input is caught by floors and early
 * returns, which keep the logarithms finite.
 */
#include "EchoMetrics.h"

#include <algorithm>
#include <cmath>

namespace zentavo::bench {

namespace {

constexpr std::size_t SEGMENT = client::SAMPLE_RATE_HZ / 50;  // 20 ms
constexpr double SEGMENT_FLOOR_DB = -10.0;
constexpr double SEGMENT_CEILING_DB = 35.0;
constexpr double TALK_THRESHOLD = 1e-4;  // mean square of a segment in which someone talks (-40 dBFS)

// Sums squares over [begin, end), cut off at the signal's end, so missing samples count as
// silence. Callers divide by the window length to get a mean square.
double energy(const std::vector<float>& x, std::size_t begin, std::size_t end) {
    double sum = 0.0;
    for (std::size_t n = begin; n < std::min(end, x.size()); ++n) sum += static_cast<double>(x[n]) * x[n];
    return sum;
}

}  // namespace

double echoReturnLossEnhancement(const std::vector<float>& microphone, const std::vector<float>& cleaned,
                                 const std::vector<tools::SampleRange>& ranges) {
    return tools::levelDb(microphone, ranges) - tools::levelDb(cleaned, ranges);
}

double segmentalSnr(const std::vector<float>& clean, const std::vector<float>& signal, tools::SampleRange range,
                    std::size_t lag) {
    double total = 0.0;
    int segments = 0;
    // Segments that do not fit whole are dropped. `lag` must not exceed the signal's length, as
    // the subtraction is unsigned.
    for (std::size_t start = range.begin; start + SEGMENT <= std::min({range.end, clean.size(), signal.size() - lag});
         start += SEGMENT) {
        const double cleanEnergy = energy(clean, start, start + SEGMENT);
        // Pauses in the talk would give low ratios that say nothing about its quality. At 320
        // samples a segment needs a clean energy of at least 0.032.
        if (cleanEnergy / SEGMENT < TALK_THRESHOLD) continue;
        double error = 0.0;
        for (std::size_t n = start; n < start + SEGMENT; ++n) {
            const double difference = static_cast<double>(clean[n]) - signal[n + lag];
            error += difference * difference;
        }
        // An exact match has no error to divide by and takes the ceiling. An error as strong as
        // the talk gives 0 dB; one with 100 times its energy gives -20 dB, which is clamped to
        // -10.
        const double snr = error > 0.0 ? 10.0 * std::log10(cleanEnergy / error) : SEGMENT_CEILING_DB;
        total += std::clamp(snr, SEGMENT_FLOOR_DB, SEGMENT_CEILING_DB);
        ++segments;
    }
    return segments > 0 ? total / segments : 0.0;
}

std::size_t bestLag(const std::vector<float>& reference, const std::vector<float>& signal, tools::SampleRange range,
                    std::size_t maxLag) {
    std::size_t best = 0;
    // Starts below any real correlation, so that a lag is chosen even when all correlations are
    // negative. The strict comparison below keeps the smallest lag on a tie, and silence gives 0.
    double bestCorrelation = -1e300;
    for (std::size_t lag = 0; lag <= maxLag; ++lag) {
        double correlation = 0.0;
        for (std::size_t n = range.begin; n < range.end && n + lag < signal.size() && n < reference.size(); ++n) {
            correlation += static_cast<double>(reference[n]) * signal[n + lag];
        }
        if (correlation > bestCorrelation) {
            bestCorrelation = correlation;
            best = lag;
        }
    }
    return best;
}

double nearEndLevelChangeDb(const std::vector<float>& clean, const std::vector<float>& signal,
                            const std::vector<tools::SampleRange>& ranges, std::size_t lag) {
    double cross = 0.0, own = 0.0;
    for (const tools::SampleRange& range : ranges) {
        for (std::size_t n = range.begin; n < range.end && n < clean.size() && n + lag < signal.size(); ++n) {
            cross += static_cast<double>(clean[n]) * signal[n + lag];
            own += static_cast<double>(clean[n]) * clean[n];
        }
    }
    // Without clean talk there is no gain to estimate, and the result reads as no change.
    if (own <= 0.0) return 0.0;
    // A signal holding the talk at half amplitude has cross / own = 0.5, or about -6 dB. A zero or
    // negative ratio, as with inverted polarity, is floored at -200 dB.
    return 20.0 * std::log10(std::max(cross / own, 1e-10));
}

std::optional<double> convergenceSeconds(const std::vector<float>& farEnd, const std::vector<float>& microphone,
                                         const std::vector<float>& cleaned,
                                         const std::vector<tools::SampleRange>& ranges, double fromSeconds,
                                         double thresholdDb) {
    const std::size_t window = client::SAMPLE_RATE_HZ / 4;
    const auto from = static_cast<std::size_t>(std::max(0.0, fromSeconds) * client::SAMPLE_RATE_HZ);
    bool previousReached = false;
    std::size_t previousEnd = 0;
    for (std::size_t start = from; start + window <= std::min(microphone.size(), cleaned.size()); start += window) {
        // A window must lie wholly inside a single range; one that straddles two adjoining ranges
        // is left out.
        const bool usable = std::any_of(ranges.begin(), ranges.end(), [&](const tools::SampleRange& r) {
            return start >= r.begin && start + window <= r.end;
        });
        // Windows in which the far end pauses say nothing about the canceller: they neither
        // count nor break a run. (The echo itself may be far quieter than the talk.)
        if (!usable || energy(farEnd, start, start + window) / window < TALK_THRESHOLD) continue;
        const double micEnergy = energy(microphone, start, start + window);
        const double erle = 10.0 * std::log10(micEnergy / std::max(energy(cleaned, start, start + window), 1e-20));
        const bool reached = erle >= thresholdDb;
        // If the windows from 0.5 s and 0.75 s are the first two in a row to reach the threshold,
        // counting from 0, the result is 0.75. Skipped windows leave both variables alone, so the
        // pair may have a pause between them, while a counted window below the threshold starts
        // the search again.
        if (reached && previousReached) {
            return static_cast<double>(previousEnd - from) / client::SAMPLE_RATE_HZ;
        }
        previousReached = reached;
        previousEnd = start + window;
    }
    return std::nullopt;
}

std::vector<TimedFigure> erleOverTime(const std::vector<float>& microphone, const std::vector<float>& cleaned,
                                      const std::vector<tools::SampleRange>& ranges, double windowSeconds) {
    const auto window = static_cast<std::size_t>(windowSeconds * client::SAMPLE_RATE_HZ);
    std::vector<TimedFigure> figures;
    // `windowSeconds` must come to at least one sample, since the loop advances by it.
    for (std::size_t start = 0; start + window <= microphone.size(); start += window) {
        const bool inside = std::any_of(ranges.begin(), ranges.end(), [&](const tools::SampleRange& r) {
            return start >= r.begin && start + window <= r.end;
        });
        const double micEnergy = energy(microphone, start, start + window);
        if (!inside || micEnergy / window < 1e-7) continue;  // skip windows where the far end is silent
        const double cleanEnergy = std::max(energy(cleaned, start, start + window), 1e-20);
        // The time is the middle of the window: the first 1 s window is plotted at 0.5 s.
        figures.push_back({static_cast<double>(start + window / 2) / client::SAMPLE_RATE_HZ,
                           10.0 * std::log10(micEnergy / cleanEnergy)});
    }
    return figures;
}

}  // namespace zentavo::bench
