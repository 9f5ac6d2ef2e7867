/*
 * Composes test scenes from two talkers' recordings: the far end passes through a simulated room
 * to become echo, and near-end talk and noise are added to form the microphone signal. The parts
 * stay in the scene beside their sum, so that metrics can compare against them. One generator
 * seeded by the variant drives each random choice, which makes a scene repeatable. The range
 * functions work from the same schedule of stretches, not from the audio.
 */
#include "SpeechScenes.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace zentavo::bench {
namespace {

constexpr double POSITION_JITTER_METRES = 0.25;
constexpr double RESPONSE_TAIL_OF_RT60 = 1.0;  // the response runs until it has decayed by 60 dB

// Negative times become sample 0 and late ones are capped at `length`: 1.5 s is sample 24000.
// Passing the largest size_t as `length` means no cap.
std::size_t samplesAt(double seconds, std::size_t length) {
    return std::min(length, static_cast<std::size_t>(std::max(0.0, seconds) * client::SAMPLE_RATE_HZ));
}

bool inside(const std::vector<Stretch>& stretches, std::size_t sample) {
    const double seconds = static_cast<double>(sample) / client::SAMPLE_RATE_HZ;
    // Stretches are half-open, so the sample at toSeconds is already outside and adjoining
    // stretches do not overlap.
    return std::any_of(stretches.begin(), stretches.end(),
                       [&](const Stretch& s) { return seconds >= s.fromSeconds && seconds < s.toSeconds; });
}

// `length` samples of `talker` from a place the variant picks, wrapping round at its end.
std::vector<float> excerpt(const std::vector<float>& talker, std::size_t length, std::mt19937& random) {
    std::vector<float> out(length, 0.0f);
    // An empty talker gives silence and draws no random number, so the later draws of the scene
    // shift.
    if (talker.empty()) return out;
    std::size_t at = std::uniform_int_distribution<std::size_t>(0, talker.size() - 1)(random);
    for (float& sample : out) {
        sample = talker[at];
        at = (at + 1) % talker.size();
    }
    return out;
}

// Consecutive samples where `keep` holds, as ranges from `from` on.
template <typename Keep>
std::vector<tools::SampleRange> rangesWhere(std::size_t from, std::size_t length, Keep keep) {
    // A sample that follows directly on the last range extends it, otherwise it opens a new one:
    // keeping 5, 6, 7 and 10 gives {5, 8} and {10, 11}.
    std::vector<tools::SampleRange> ranges;
    for (std::size_t n = from; n < length; ++n) {
        if (!keep(n)) continue;
        if (!ranges.empty() && ranges.back().end == n) {
            ranges.back().end = n + 1;
        } else {
            ranges.push_back({n, n + 1});
        }
    }
    return ranges;
}

}  // namespace

double longestDelayMs(const SpeechSceneOptions& options) {
    // The second delay counts only when a change is scheduled, just as in makeSpeechScene.
    return options.delayChangeAtSeconds > 0.0 ? std::max(options.delayMs, options.delayAfterChangeMs) : options.delayMs;
}

tools::EchoScene makeSpeechScene(const SpeechSceneOptions& options, const std::vector<float>& farTalker,
                                 const std::vector<float>& nearTalker, std::uint32_t variant) {
    const std::size_t length = samplesAt(options.seconds, static_cast<std::size_t>(-1));
    // The draws below run in a fixed order: far excerpt, near excerpt, positions, noise.
    // Reordering them changes the scene of every variant.
    std::mt19937 random(variant * 2654435761u + 17u);
    tools::EchoScene scene;
    scene.farEnd = excerpt(farTalker, length, random);
    for (std::size_t n = 0; n < length; ++n) {
        // Silencing comes before the convolution, so the echo's reverberation still rings on into
        // the pause.
        if (inside(options.farSilent, n)) scene.farEnd[n] = 0.0f;
    }
    const std::vector<float> near = excerpt(nearTalker, length, random);
    scene.nearEnd.assign(length, 0.0f);
    for (std::size_t n = 0; n < length; ++n) {
        if (inside(options.nearTalk, n)) scene.nearEnd[n] = near[n];
    }

    ShoeboxRoom room = options.room;
    std::uniform_real_distribution<double> jitter(-POSITION_JITTER_METRES, POSITION_JITTER_METRES);
    for (int axis = 0; axis < 3; ++axis) {
        // A loudspeaker at 1.0 m lands between 0.75 and 1.25 m. The clamp keeps it 0.1 m off the
        // walls and needs sides of at least 0.2 m.
        room.loudspeaker[axis] = std::clamp(room.loudspeaker[axis] + jitter(random), 0.1, room.size[axis] - 0.1);
        room.microphone[axis] = std::clamp(room.microphone[axis] + jitter(random), 0.1, room.size[axis] - 0.1);
    }
    const double tail = RESPONSE_TAIL_OF_RT60 * sabineRt60Seconds(room);
    // Uses the room with its jittered positions, so the echoes before and after a delay change
    // differ only in latency.
    const auto echoAfter = [&](double delayMs) {
        return tools::convolve(scene.farEnd, imageSourceResponse(room, tail, delayMs / 1000.0, options.echoLevelDb));
    };
    scene.echo = echoAfter(options.delayMs);
    if (options.delayChangeAtSeconds > 0.0) {
        const std::vector<float> after = echoAfter(options.delayAfterChangeMs);
        const std::size_t change = samplesAt(options.delayChangeAtSeconds, length);
        // From the change on, the echo is what the new delay would have given all along. Going
        // from 50 to 100 ms makes it jump back, repeating 50 ms of far-end sound.
        std::copy(after.begin() + static_cast<std::ptrdiff_t>(change), after.end(),
                  scene.echo.begin() + static_cast<std::ptrdiff_t>(change));
    }

    scene.noise.assign(length, 0.0f);
    // A level of -200 or lower switches the noise off, and no random numbers are drawn for it.
    if (options.noiseLevelDbfs > -200.0) {
        // Noise falling by 6 dB an octave above a few hundred hertz, as fans and rooms sound.
        std::normal_distribution<double> white(0.0, 1.0);
        double smoothed = 0.0, energy = 0.0;
        for (float& sample : scene.noise) {
            smoothed = 0.9 * smoothed + white(random);
            sample = static_cast<float>(smoothed);
            energy += smoothed * smoothed;
        }
        // Dividing by the measured RMS makes the level exact for this very noise: -60 dBFS gives
        // an RMS of 0.001.
        const double scale = std::pow(10.0, options.noiseLevelDbfs / 20.0) / std::sqrt(energy / static_cast<double>(length));
        for (float& sample : scene.noise) sample = static_cast<float>(sample * scale);
    }
    scene.microphone.resize(length);
    // The sum is not limited, so loud parts together may exceed full scale.
    for (std::size_t n = 0; n < length; ++n) scene.microphone[n] = scene.echo[n] + scene.nearEnd[n] + scene.noise[n];
    return scene;
}

std::vector<tools::SampleRange> farEndAloneRanges(const SpeechSceneOptions& options, double fromSeconds) {
    const std::size_t length = samplesAt(options.seconds, static_cast<std::size_t>(-1));
    // Ranges start at `fromSeconds` at the earliest, which lets a caller leave out the opening of
    // the scene.
    return rangesWhere(samplesAt(fromSeconds, length), length,
                       [&](std::size_t n) { return !inside(options.nearTalk, n) && !inside(options.farSilent, n); });
}

std::vector<tools::SampleRange> doubleTalkRanges(const SpeechSceneOptions& options) {
    const std::size_t length = samplesAt(options.seconds, static_cast<std::size_t>(-1));
    // Both conditions follow the schedule, so short pauses within either talker's recording still
    // count as double talk.
    return rangesWhere(0, length, [&](std::size_t n) { return inside(options.nearTalk, n) && !inside(options.farSilent, n); });
}

}  // namespace zentavo::bench
