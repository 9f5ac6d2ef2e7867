/*
 * Builds synthetic calls from two speech recordings and tells which stretches of them hold far-end
 * talk alone or double talk. The stretches in the options drive both: makeSpeechScene mutes the
 * talkers by them, and the range functions derive sample ranges from the same stretches.
 * drawCallTurns replaces those stretches, so it has to run before either. Random choices come from
 * generators seeded by the caller's number, so equal inputs give equal scenes.
 */
#include "SpeechScenes.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "ClockDrift.h"
#include "FastConvolution.h"
#include "WavFile.h"

namespace zentavo::bench {

// Scales the recording as a whole to TALKER_LEVEL_DBFS, so one 6 dB below it is multiplied by
// about 2. A file that reads well but holds no samples also counts as an error; on success `error`
// is left as it was.
std::vector<float> loadTalker(const std::string& path, std::string& error) {
    tools::WavReadResult read = tools::readMonoWav(path);
    if (!read.error.empty() || read.samples.empty()) {
        error = read.error.empty() ? "no audio" : read.error;
        return {};
    }
    const double level = tools::levelDb(read.samples, {{0, read.samples.size()}});
    const auto scale = static_cast<float>(std::pow(10.0, (TALKER_LEVEL_DBFS - level) / 20.0));
    for (float& sample : read.samples) sample *= scale;
    return read.samples;
}
namespace {

constexpr double RESPONSE_TAIL_OF_RT60 = 1.0;  // the response runs until it has decayed by 60 dB
constexpr int BABBLE_VOICES = 6;

// Negative times count as zero and times past the end as `length`; callers that want no upper
// limit pass the largest size_t.
std::size_t samplesAt(double seconds, std::size_t length) {
    return std::min(length, static_cast<std::size_t>(std::max(0.0, seconds) * client::SAMPLE_RATE_HZ));
}

// One flag a sample: inside one of the stretches or not (hour-long scenes have hundreds).
std::vector<char> maskOf(const std::vector<Stretch>& stretches, std::size_t length) {
    std::vector<char> mask(length, 0);
    for (const Stretch& s : stretches) {
        const std::size_t from = samplesAt(s.fromSeconds, length), to = samplesAt(s.toSeconds, length);
        // Overlapping stretches simply set the same flags again, and a stretch that ends before it
        // starts marks nothing.
        std::fill(mask.begin() + static_cast<std::ptrdiff_t>(from), mask.begin() + static_cast<std::ptrdiff_t>(std::max(from, to)), 1);
    }
    return mask;
}

// `length` samples of `talker` from a place the variant picks, wrapping round at its end.
std::vector<float> excerpt(const std::vector<float>& talker, std::size_t length, std::mt19937& random) {
    std::vector<float> out(length, 0.0f);
    // Without this, size() - 1 would wrap round to a huge bound and the modulo below would divide
    // by zero.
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
    // Ends are exclusive: samples 5, 6, 7 and 10 give {5, 8} and {10, 11}.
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

// Sets the RMS level: -20 dBFS gives an RMS of 0.1. A signal of zeros stays as it is, since no
// gain could raise it and the division would fail.
void scaleToLevel(std::vector<float>& signal, double levelDbfs) {
    double energy = 0.0;
    for (const float sample : signal) energy += static_cast<double>(sample) * sample;
    if (energy <= 0.0) return;
    const double scale = std::pow(10.0, levelDbfs / 20.0) / std::sqrt(energy / static_cast<double>(signal.size()));
    for (float& sample : signal) sample = static_cast<float>(sample * scale);
}

ShoeboxRoom placed(ShoeboxRoom room, double jitterMetres, std::mt19937& random) {
    std::uniform_real_distribution<double> jitter(-jitterMetres, jitterMetres);
    for (int axis = 0; axis < 3; ++axis) {
        // Both devices stay at least 0.1 m from the walls, which needs a room of at least 0.2 m
        // along each axis.
        room.loudspeaker[axis] = std::clamp(room.loudspeaker[axis] + jitter(random), 0.1, room.size[axis] - 0.1);
        room.microphone[axis] = std::clamp(room.microphone[axis] + jitter(random), 0.1, room.size[axis] - 0.1);
    }
    return room;
}

}  // namespace

// The second delay counts only when a change is scheduled, the same condition makeSpeechScene
// uses.
double longestDelayMs(const SpeechSceneOptions& options) {
    return options.delayChangeAtSeconds > 0.0 ? std::max(options.delayMs, options.delayAfterChangeMs) : options.delayMs;
}

tools::EchoScene makeSpeechScene(const SpeechSceneOptions& options, const std::vector<float>& farTalker,
                                 const std::vector<float>& nearTalker, std::uint32_t variant) {
    const std::size_t length = samplesAt(options.seconds, static_cast<std::size_t>(-1));
    // One generator serves the whole scene, so the order of the draws is part of the result:
    // adding or moving one changes everything drawn after it for the same variant.
    std::mt19937 random(variant * 2654435761u + 17u);
    tools::EchoScene scene;
    scene.farEnd = excerpt(farTalker, length, random);
    {
        // Muting after the excerpt is cut lets the recording run on underneath, so speech resumes
        // further along and not where it stopped.
        const std::vector<char> silent = maskOf(options.farSilent, length);
        for (std::size_t n = 0; n < length; ++n) {
            if (silent[n]) scene.farEnd[n] = 0.0f;
        }
    }
    {
        const std::vector<float> near = excerpt(nearTalker, length, random);
        const std::vector<char> talking = maskOf(options.nearTalk, length);
        scene.nearEnd.assign(length, 0.0f);
        for (std::size_t n = 0; n < length; ++n) {
            if (talking[n]) scene.nearEnd[n] = near[n];
        }
    }

    const ShoeboxRoom room = placed(options.room, options.positionJitterMetres, random);
    // What the loudspeaker plays: the far end, or, driven too hard, the far end clipped.
    std::vector<float> played = scene.farEnd;
    if (options.loudspeakerDriveDb > 0.0) {
        const auto drive = static_cast<float>(std::pow(10.0, options.loudspeakerDriveDb / 20.0));
        // Dividing by the drive again leaves the quieter samples unchanged: at 12 dB the drive is
        // about 3.98, so only peaks above about 0.25 are flattened. scene.farEnd stays unclipped,
        // so the canceller's reference lacks this distortion.
        for (float& sample : played) sample = std::clamp(sample * drive, -1.0f, 1.0f) / drive;
    }
    const auto echoAfter = [&](const ShoeboxRoom& where, double delayMs) {
        // The default room has 60 cubic metres and 94 square metres of wall, which gives 0.161 *
        // 60 / (0.35 * 94), or about 0.29 s.
        const double tail = RESPONSE_TAIL_OF_RT60 * sabineRt60Seconds(where);
        return fastConvolve(played, imageSourceResponse(where, tail, delayMs / 1000.0, options.echoLevelDb));
    };
    scene.echo = echoAfter(room, options.delayMs);
    if (options.delayChangeAtSeconds > 0.0) {
        // The new place is drawn around the nominal positions, not around the first draw: with a
        // jitter of 0.1 m it lies up to 0.2 m from nominal on each axis, and so up to 0.3 m from
        // the old place.
        const ShoeboxRoom moved = options.movedAtChange ? placed(options.room, options.positionJitterMetres * 2.0, random) : room;
        const std::vector<float> after = echoAfter(moved, options.delayAfterChangeMs);
        const std::size_t change = samplesAt(options.delayChangeAtSeconds, length);
        // The second echo is computed for the whole scene and spliced in at the change, so it
        // already carries the reverberation of earlier speech. A change past the end copies
        // nothing.
        std::copy(after.begin() + static_cast<std::ptrdiff_t>(change), after.end(),
                  scene.echo.begin() + static_cast<std::ptrdiff_t>(change));
    }

    scene.noise.assign(length, 0.0f);
    // A level of -200 or lower switches the noise off, and then it draws nothing from the
    // generator.
    if (options.noiseLevelDbfs > -200.0) {
        // Noise falling by 6 dB an octave above a few hundred hertz, as fans and rooms sound.
        std::normal_distribution<double> white(0.0, 1.0);
        double smoothed = 0.0;
        for (float& sample : scene.noise) {
            // This recursion raises the RMS of the white noise to about 2.3, so the level is set
            // only afterwards.
            smoothed = 0.9 * smoothed + white(random);
            sample = static_cast<float>(smoothed);
        }
        scaleToLevel(scene.noise, options.noiseLevelDbfs);
    }
    if (options.babbleLevelDbfs > -200.0) {
        // Other people talking in the room, from both recordings at other places in them.
        std::vector<float> babble(length, 0.0f);
        for (int voice = 0; voice < BABBLE_VOICES; ++voice) {
            // Even voices use the near talker and odd ones the far talker, three of each. The sum
            // is scaled as a whole, so the level does not depend on the number of voices.
            const std::vector<float> other = excerpt(voice % 2 ? farTalker : nearTalker, length, random);
            for (std::size_t n = 0; n < length; ++n) babble[n] += other[n];
        }
        scaleToLevel(babble, options.babbleLevelDbfs);
        for (std::size_t n = 0; n < length; ++n) scene.noise[n] += babble[n];
    }
    scene.microphone.resize(length);
    for (std::size_t n = 0; n < length; ++n) scene.microphone[n] = scene.echo[n] + scene.nearEnd[n] + scene.noise[n];
    if (options.clockOffsetPpm != 0.0) {
        // Everything the microphone hears reaches the host on the microphone's clock; the far
        // end stays on the output's. The clean near end goes the same way, to be compared with.
        scene.microphone = resampleForClockOffset(scene.microphone, options.clockOffsetPpm);
        // Without this the clean talk would slide against the microphone signal, by 1.6 samples a
        // second at 100 ppm.
        scene.nearEnd = resampleForClockOffset(scene.nearEnd, options.clockOffsetPpm);
        // These two are still on the output's clock and would no longer add up to the microphone
        // signal, so they are left empty.
        scene.echo.clear();
        scene.noise.clear();
    }
    return scene;
}

// Far and near turns alternate, the far end first, until the scene is full; the last turn is cut
// at its end.
void drawCallTurns(SpeechSceneOptions& options, std::uint32_t seed) {
    std::mt19937 random(seed * 2246822519u + 3u);
    const auto between = [&](double low, double high) { return std::uniform_real_distribution<double>(low, high)(random); };
    options.nearTalk.clear();
    options.farSilent.clear();
    double at = 0.0;
    bool farTurn = true;
    while (at < options.seconds) {
        const double turn = farTurn ? between(6.0, 30.0) : between(3.0, 15.0);
        const double end = std::min(options.seconds, at + turn);
        if (farTurn) {
            // A remark or two of the near end under the far end's turn.
            for (double remark = at + between(3.0, 12.0); remark + 1.5 < end; remark += between(6.0, 15.0)) {
                // The loop condition leaves 1.5 s before the turn's end, so even the longest
                // remark finishes within it.
                options.nearTalk.push_back({remark, remark + between(0.4, 1.5)});
            }
        } else {
            options.farSilent.push_back({at, end});
            // The near end's turn; about half of them start by interrupting the far end.
            const double start = between(0.0, 1.0) < 0.5 ? std::max(0.0, at - between(0.5, 2.5)) : at;
            // An interrupting turn starts before the far end falls silent: a turn at 20 s with a
            // lead of 2 s talks from 18 s, which makes 18 to 20 s double talk. A far turn lasts at
            // least 6 s, so the lead stays inside it.
            options.nearTalk.push_back({start, end});
        }
        at = end;
        farTurn = !farTurn;
    }
}

std::vector<tools::SampleRange> farEndAloneRanges(const SpeechSceneOptions& options, double fromSeconds) {
    const std::size_t length = samplesAt(options.seconds, static_cast<std::size_t>(-1));
    const std::vector<char> talking = maskOf(options.nearTalk, length), silent = maskOf(options.farSilent, length);
    // This goes by the scheduled stretches and not by the audio, so pauses within the far talker's
    // speech count as far-end talk too.
    return rangesWhere(samplesAt(fromSeconds, length), length, [&](std::size_t n) { return !talking[n] && !silent[n]; });
}

std::vector<tools::SampleRange> doubleTalkRanges(const SpeechSceneOptions& options) {
    const std::size_t length = samplesAt(options.seconds, static_cast<std::size_t>(-1));
    const std::vector<char> talking = maskOf(options.nearTalk, length), silent = maskOf(options.farSilent, length);
    return rangesWhere(0, length, [&](std::size_t n) { return talking[n] && !silent[n]; });
}

std::vector<tools::SampleRange> rangesWithin(const std::vector<tools::SampleRange>& ranges, double fromSeconds,
                                             double toSeconds) {
    const auto from = static_cast<std::size_t>(std::max(0.0, fromSeconds) * client::SAMPLE_RATE_HZ);
    const auto to = static_cast<std::size_t>(std::max(0.0, toSeconds) * client::SAMPLE_RATE_HZ);
    std::vector<tools::SampleRange> within;
    for (const tools::SampleRange& r : ranges) {
        // Clips each range to the window and drops what becomes empty: {8000, 40000} between 1 and
        // 2 s at 16 kHz becomes {16000, 32000}.
        const std::size_t begin = std::max(r.begin, from), end = std::min(r.end, to);
        if (begin < end) within.push_back({begin, end});
    }
    return within;
}

}  // namespace zentavo::bench
