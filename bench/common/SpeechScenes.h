#pragma once
// Echo scenes made from recorded speech: the far end's talker played by a loudspeaker into a
// shoebox room and picked up by the microphone after the devices' latency, with stretches of the
// near end's talker, background noise and a change of latency. A scene is deterministic for a
// given variant: the variant picks where in each recording the talkers start, moves the
// loudspeaker and the microphone a little, and draws the noise.

#include <cstdint>
#include <string>
#include <vector>

#include "EchoScene.h"
#include "ImageSourceRoom.h"

namespace zentavo::bench {

// The level every talker's recording is brought to before a scene uses it.
inline constexpr double TALKER_LEVEL_DBFS = -23.0;

// A mono recording of a talker at TALKER_LEVEL_DBFS; empty, with `error` set, when it cannot be
// read or holds no audio.
std::vector<float> loadTalker(const std::string& path, std::string& error);

struct Stretch {
    double fromSeconds = 0.0;
    double toSeconds = 0.0;
};

struct SpeechSceneOptions {
    std::string name;
    double seconds = 20.0;
    ShoeboxRoom room;
    double delayMs = 60.0;                  // the devices' latency on top of the sound's travel
    double echoLevelDb = -6.0;              // echo energy relative to what the loudspeaker plays
    std::vector<Stretch> nearTalk;          // where the near end talks
    std::vector<Stretch> farSilent;         // where the far end says nothing
    double noiseLevelDbfs = -200.0;         // background noise in the microphone; -200: none
    double delayChangeAtSeconds = 0.0;      // 0: the latency never changes
    double delayAfterChangeMs = 0.0;
    bool movedAtChange = false;             // the change also moves the loudspeaker and microphone
    double positionJitterMetres = 0.25;     // how far a variant moves each device along each axis
    double clockOffsetPpm = 0.0;            // the microphone's clock against the output's
    double loudspeakerDriveDb = 0.0;        // above 0: the loudspeaker is driven this much harder
                                            // and clips at full scale (then the echo level applies)
    double babbleLevelDbfs = -200.0;        // other voices in the near end's room; -200: none
};

// The longest latency of the scene, before or after its change.
double longestDelayMs(const SpeechSceneOptions& options);

// The scene from the two talkers' recordings (mono, 16 kHz, each at least a few seconds long).
tools::EchoScene makeSpeechScene(const SpeechSceneOptions& options, const std::vector<float>& farTalker,
                                 const std::vector<float>& nearTalker, std::uint32_t variant);

// Where someone talks in a call of `seconds`: turns of each end, interruptions (both talk for a
// moment where the turn changes) and short remarks of the near end under the far end's turn,
// drawn from `seed`. Fills `nearTalk` and `farSilent`.
void drawCallTurns(SpeechSceneOptions& options, std::uint32_t seed);

// The stretches, from `fromSeconds` on, in which the far end is heard alone (near end silent).
std::vector<tools::SampleRange> farEndAloneRanges(const SpeechSceneOptions& options, double fromSeconds);

// The stretches in which both talk (the near-end stretches less the far end's silent ones).
std::vector<tools::SampleRange> doubleTalkRanges(const SpeechSceneOptions& options);

// The parts of `ranges` inside [fromSeconds, toSeconds).
std::vector<tools::SampleRange> rangesWithin(const std::vector<tools::SampleRange>& ranges, double fromSeconds,
                                             double toSeconds);

}  // namespace zentavo::bench
