#pragma once
// Generated echo scenes: a speech-like far-end signal played into a room, its echo picked up by
// the microphone after a delay, optionally a stretch of near-end talk and background noise.
// Deterministic for a given `variant`, so tests and benchmarks see the same audio every run.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "zentavo/client/Audio.h"

namespace zentavo::tools {

// A talker made of voiced syllables (a pitch-varying harmonic source through vowel formants)
// and unvoiced ones (shaped noise), separated by short gaps. RMS about -20 dBFS while talking.
std::vector<float> makeSpeechLike(std::size_t samples, double basePitchHz, std::uint32_t variant);

// A room impulse response: silence for `delaySamples`, the direct path, then an exponentially
// decaying diffuse tail reaching -60 dB after `rt60Seconds`. Scaled so that its energy gain is
// `gainDb` (white input comes out `gainDb` louder or quieter).
std::vector<float> makeRoomResponse(std::size_t delaySamples, double rt60Seconds, double gainDb,
                                    std::uint32_t variant);

// Linear convolution, truncated to the length of `signal`.
std::vector<float> convolve(const std::vector<float>& signal, const std::vector<float>& response);

struct EchoSceneOptions {
    double seconds = 12.0;
    double echoDelayMs = 60.0;      // acoustic path and device latency between render and capture
    double roomRt60Seconds = 0.2;
    double echoLevelDb = -6.0;       // echo energy relative to the far-end signal
    double nearTalkStartSeconds = 0.0;
    double nearTalkEndSeconds = 0.0;  // equal to the start: no near-end talk
    double noiseLevelDbfs = -200.0;   // white background noise in the microphone; -200: none
    double delayJumpAtSeconds = 0.0;  // 0: the echo delay never changes
    double echoDelayAfterJumpMs = 0.0;
    std::uint32_t variant = 1;
};

struct EchoScene {
    std::vector<float> farEnd;      // what the computer plays: the echo reference
    std::vector<float> echo;        // the far end as the microphone hears it
    std::vector<float> nearEnd;     // the clean near-end talk (zero outside its stretch)
    std::vector<float> noise;       // the background noise alone
    std::vector<float> microphone;  // echo + near end + noise
};

EchoScene generateEchoScene(const EchoSceneOptions& options);

struct SampleRange {
    std::size_t begin = 0;
    std::size_t end = 0;
};

// The stretches from `fromSeconds` on in which only the far end talks (no near-end talk).
std::vector<SampleRange> farEndOnlyRanges(const EchoSceneOptions& options, double fromSeconds);

// Mean-square level of the samples in `ranges`, in dB relative to full scale (-200 for silence).
double levelDb(const std::vector<float>& samples, const std::vector<SampleRange>& ranges);

}  // namespace zentavo::tools
