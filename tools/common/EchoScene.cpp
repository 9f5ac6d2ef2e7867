/*
 * Synthesizes audio for echo tests: a speech-like far end, its echo through a random room
 * response, optional near-end talk and noise, and their sum as the microphone signal. It also
 * finds the ranges without near-end talk and measures the level over such ranges. The parts of a
 * scene have the same length, so one index means the same moment in each. Random numbers come from
 * generators seeded from `variant` and are drawn in a fixed order, so adding, removing or moving a
 * draw changes the audio that follows it.
 */
#include "EchoScene.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

namespace zentavo::tools {

namespace {

constexpr double TWO_PI = 2.0 * std::numbers::pi;
constexpr double TALK_RMS = 0.1;  // -20 dBFS
// Well below the 8000 Hz that 16000 Hz audio can carry, so harmonics do not fold back. A 120 Hz
// pitch gets 33 of them, up to 3960 Hz.
constexpr double HARMONIC_LIMIT_HZ = 4000.0;

// Divides by 20 because the result scales samples, not energy: -20 dB gives 0.1.
double dbToAmplitude(double db) { return std::pow(10.0, db / 20.0); }

// Gain of a vowel's formant resonances at `frequency`.
double formantGain(double frequency, const double (&formants)[3]) {
    constexpr double bandwidths[3] = {90.0, 120.0, 180.0};
    constexpr double weights[3] = {1.0, 0.6, 0.3};
    double gain = 0.02;
    for (int i = 0; i < 3; ++i) {
        const double offset = (frequency - formants[i]) / bandwidths[i];
        // Each formant adds a peak of its weight that halves one bandwidth away: a first formant
        // at 500 Hz adds 1.0 there and 0.5 at 590 Hz. The 0.02 start keeps harmonics far from the
        // formants faintly audible.
        gain += weights[i] / (1.0 + offset * offset);
    }
    return gain;
}

void addVoicedSyllable(std::vector<float>& out, std::size_t start, std::size_t length, double pitchHz,
                       std::mt19937& random) {
    std::uniform_real_distribution<double> f1(300.0, 800.0), f2(900.0, 2300.0), f3(2400.0, 3000.0);
    std::uniform_real_distribution<double> glide(-0.15, 0.15);
    // Initializers in braces are evaluated left to right, so the three draws keep their order.
    const double formants[3] = {f1(random), f2(random), f3(random)};
    const double pitchGlide = glide(random);
    double phase = 0.0;
    for (std::size_t n = 0; n < length && start + n < out.size(); ++n) {
        const double t = static_cast<double>(n) / static_cast<double>(length);
        // The pitch glides by up to 15% over the syllable and wavers by 2% five times a second.
        const double f0 = pitchHz * (1.0 + pitchGlide * t) * (1.0 + 0.02 * std::sin(TWO_PI * 5.0 * n / client::SAMPLE_RATE_HZ));
        // Summing the phase step by step keeps the waveform continuous while the pitch changes.
        phase += TWO_PI * f0 / client::SAMPLE_RATE_HZ;
        // Takes off whole turns, which leaves sin(k * phase) the same because k is an integer.
        if (phase > TWO_PI * 1000.0) phase -= TWO_PI * 1000.0;
        double sample = 0.0;
        for (int k = 1; k * f0 < HARMONIC_LIMIT_HZ; ++k) {
            sample += formantGain(k * f0, formants) / k * std::sin(k * phase);
        }
        // Starts at zero and falls back to about zero, so syllables begin and end without a click.
        const double envelope = std::sin(std::numbers::pi * t);
        out[start + n] += static_cast<float>(sample * envelope * envelope);
    }
}

void addUnvoicedSyllable(std::vector<float>& out, std::size_t start, std::size_t length, std::mt19937& random) {
    std::normal_distribution<double> white(0.0, 0.35);
    double previous = 0.0;
    for (std::size_t n = 0; n < length && start + n < out.size(); ++n) {
        const double current = white(random);
        const double t = static_cast<double>(n) / static_cast<double>(length);
        const double envelope = std::sin(std::numbers::pi * t);
        // Subtracting 0.7 of the previous value gives a gain of 0.3 at the lowest frequencies and
        // 1.7 at the highest.
        out[start + n] += static_cast<float>((current - 0.7 * previous) * envelope);  // tilted up like a fricative
        previous = current;
    }
}

// Measures the RMS over nonzero samples only, so pauses do not raise the gain. For {0, 0.2, -0.2,
// 0} and a target of 0.1 the RMS is 0.2 and the gain 0.5. A silent signal is left as it is, which
// also avoids dividing by zero.
void scaleToRms(std::vector<float>& samples, double target) {
    double energy = 0.0;
    std::size_t active = 0;
    for (float s : samples) {
        if (s != 0.0f) {
            energy += static_cast<double>(s) * s;
            ++active;
        }
    }
    if (active == 0 || energy == 0.0) return;
    const double gain = target / std::sqrt(energy / static_cast<double>(active));
    for (float& s : samples) s = static_cast<float>(s * gain);
}

// Rounds to the nearest sample, so 0.06 s is 960. Negative times become 0 instead of wrapping to a
// huge unsigned count.
std::size_t secondsToSamples(double seconds) {
    return seconds <= 0.0 ? 0 : static_cast<std::size_t>(std::llround(seconds * client::SAMPLE_RATE_HZ));
}

}  // namespace

std::vector<float> makeSpeechLike(std::size_t samples, double basePitchHz, std::uint32_t variant) {
    std::vector<float> out(samples, 0.0f);
    std::mt19937 random(variant);
    std::uniform_real_distribution<double> syllableSeconds(0.12, 0.32), gapSeconds(0.03, 0.15),
        pauseSeconds(0.25, 0.6), pitchScale(0.85, 1.15), unit(0.0, 1.0);
    std::size_t position = secondsToSamples(gapSeconds(random));
    // The product is cut to 0 to 7, so a longer pause follows every 6 to 13 syllables.
    int syllablesUntilPause = 6 + static_cast<int>(unit(random) * 8);
    while (position < samples) {
        const std::size_t length = secondsToSamples(syllableSeconds(random));
        if (unit(random) < 0.8) {
            addVoicedSyllable(out, position, length, basePitchHz * pitchScale(random), random);
        } else {
            addUnvoicedSyllable(out, position, length, random);
        }
        // This may pass the end of the signal; the syllable functions clip their writes to it and
        // the loop then stops.
        position += length;
        if (--syllablesUntilPause == 0) {
            position += secondsToSamples(pauseSeconds(random));
            syllablesUntilPause = 6 + static_cast<int>(unit(random) * 8);
        } else {
            position += secondsToSamples(gapSeconds(random));
        }
    }
    scaleToRms(out, TALK_RMS);
    return out;
}

std::vector<float> makeRoomResponse(std::size_t delaySamples, double rt60Seconds, double gainDb,
                                    std::uint32_t variant) {
    // At least one sample, so that the direct path below has a place even when the reverberation
    // time is 0.
    const std::size_t tailLength = std::max<std::size_t>(1, secondsToSamples(rt60Seconds));
    std::vector<float> response(delaySamples + tailLength, 0.0f);
    // The changed seed gives the room other random numbers than a talker made with the same
    // variant.
    std::mt19937 random(variant ^ 0x9e3779b9u);
    std::normal_distribution<double> diffuse(0.0, 1.0);
    response[delaySamples] = 1.0f;
    const std::size_t firstReflection = delaySamples + 32;  // 2 ms after the direct path
    // A factor of 1000 in amplitude is 60 dB. For 0.2 s the decay is spread over 3200 samples,
    // about 0.00216 per sample. The lower bound of 1 avoids dividing by zero.
    const double decayPerSample = std::log(1000.0) / std::max(1.0, rt60Seconds * client::SAMPLE_RATE_HZ);
    for (std::size_t n = firstReflection; n < response.size(); ++n) {
        const double age = static_cast<double>(n - delaySamples);
        response[n] = static_cast<float>(0.25 * diffuse(random) * std::exp(-decayPerSample * age));
    }
    double energy = 0.0;
    for (float h : response) energy += static_cast<double>(h) * h;
    // The sum of the squared taps is the power gain for white input. The direct path alone
    // contributes 1, so the root is never zero.
    const double scale = dbToAmplitude(gainDb) / std::sqrt(energy);
    for (float& h : response) h = static_cast<float>(h * scale);
    return response;
}

std::vector<float> convolve(const std::vector<float>& signal, const std::vector<float>& response) {
    std::vector<float> out(signal.size(), 0.0f);
    // Scatter each response tap over the signal: the inner loop runs over contiguous memory.
    for (std::size_t k = 0; k < response.size() && k < signal.size(); ++k) {
        const float tap = response[k];
        // Makes the silent lead of a room response cheap: a 60 ms delay is 960 skipped taps.
        if (tap == 0.0f) continue;
        float* target = out.data() + k;
        const float* source = signal.data();
        const std::size_t count = signal.size() - k;
        for (std::size_t n = 0; n < count; ++n) target[n] += tap * source[n];
    }
    return out;
}

EchoScene generateEchoScene(const EchoSceneOptions& options) {
    const std::size_t length = secondsToSamples(options.seconds);
    EchoScene scene;
    scene.farEnd = makeSpeechLike(length, 120.0, options.variant);

    // Both delays use the same variant, so the room's reflections are identical and only shifted
    // in time.
    const auto echoWithDelay = [&](double delayMs) {
        const std::size_t delay = secondsToSamples(delayMs / 1000.0);
        return convolve(scene.farEnd,
                        makeRoomResponse(delay, options.roomRt60Seconds, options.echoLevelDb, options.variant));
    };
    scene.echo = echoWithDelay(options.echoDelayMs);
    if (options.delayJumpAtSeconds > 0.0) {
        const std::vector<float> after = echoWithDelay(options.echoDelayAfterJumpMs);
        const std::size_t jump = std::min(length, secondsToSamples(options.delayJumpAtSeconds));
        // The second echo was computed from the start of the far end, so at the switch it already
        // carries the reverberation of earlier sound. A jump past the end is limited to `length`
        // and copies nothing.
        std::copy(after.begin() + static_cast<std::ptrdiff_t>(jump), after.end(),
                  scene.echo.begin() + static_cast<std::ptrdiff_t>(jump));
    }

    scene.nearEnd.assign(length, 0.0f);
    const std::size_t talkStart = std::min(length, secondsToSamples(options.nearTalkStartSeconds));
    const std::size_t talkEnd = std::min(length, secondsToSamples(options.nearTalkEndSeconds));
    if (talkEnd > talkStart) {
        // A higher pitch and another seed make the near-end talker differ from the far-end one.
        const std::vector<float> talk = makeSpeechLike(talkEnd - talkStart, 210.0, options.variant + 7919u);
        std::copy(talk.begin(), talk.end(), scene.nearEnd.begin() + static_cast<std::ptrdiff_t>(talkStart));
    }

    scene.noise.assign(length, 0.0f);
    if (options.noiseLevelDbfs > -200.0) {
        std::mt19937 random(options.variant + 104729u);
        // For noise with zero mean the standard deviation is the RMS, so the level converts
        // directly.
        std::normal_distribution<double> white(0.0, dbToAmplitude(options.noiseLevelDbfs));
        for (float& s : scene.noise) s = static_cast<float>(white(random));
    }

    scene.microphone.resize(length);
    // A plain sum without clipping or rescaling, so the separate parts remain valid references for
    // what the microphone holds.
    for (std::size_t n = 0; n < length; ++n) scene.microphone[n] = scene.echo[n] + scene.nearEnd[n] + scene.noise[n];
    return scene;
}

std::vector<SampleRange> farEndOnlyRanges(const EchoSceneOptions& options, double fromSeconds) {
    const std::size_t length = secondsToSamples(options.seconds);
    const std::size_t from = std::min(length, secondsToSamples(fromSeconds));
    const std::size_t talkStart = std::min(length, secondsToSamples(options.nearTalkStartSeconds));
    const std::size_t talkEnd = std::min(length, secondsToSamples(options.nearTalkEndSeconds));
    // Without talk there is one range, which is empty when `fromSeconds` is at or past the end.
    if (talkEnd <= talkStart) return {{from, length}};
    std::vector<SampleRange> ranges;
    if (from < talkStart) ranges.push_back({from, talkStart});
    // With 12 s of audio and talk from 5 to 8 s, starting at 2 s gives 2 to 5 and 8 to 12 s;
    // starting at 6 s gives only 8 to 12 s.
    if (std::max(from, talkEnd) < length) ranges.push_back({std::max(from, talkEnd), length});
    return ranges;
}

double levelDb(const std::vector<float>& samples, const std::vector<SampleRange>& ranges) {
    double energy = 0.0;
    std::size_t count = 0;
    for (const SampleRange& range : ranges) {
        // Energy is pooled over the ranges, so longer ones weigh more. Ends past the signal are
        // cut to its length.
        for (std::size_t n = range.begin; n < std::min(range.end, samples.size()); ++n) {
            energy += static_cast<double>(samples[n]) * samples[n];
            ++count;
        }
    }
    // Avoids dividing by a zero count and taking the logarithm of zero. Otherwise a mean square of
    // 0.01, an RMS of 0.1, gives -20 dB.
    if (count == 0 || energy == 0.0) return -200.0;
    return std::max(-200.0, 10.0 * std::log10(energy / static_cast<double>(count)));
}

}  // namespace zentavo::tools
