#pragma once
// How a player's stereo reaches the one port that a mono output (a headset's call profile) gives
// it. The player's own converter (PipeWire's audioconvert, in the player's process, or in
// pipewire-pulse's for a PulseAudio client) mixes its channels down there, and how loud depends
// on the output's channel position and on that converter's release, as PipeWire's channel mixer
// builds its matrix (spa/plugins/audioconvert/channelmix-ops.c):
//
// - onto "FC" (a centre channel), left and right each at -3 dB, summed: 3 dB above their mean,
//   in every release;
// - onto "MONO", the same before 0.3.66, which took MONO for FC; from 0.3.66 on, their mean
//   (the mixer averages and normalises whenever the output is MONO);
// - onto an unknown position, their mean, in every release;
// - with the player's `channelmix.normalize` set, the matrix is scaled down to unity: the mean.
//
// The tap takes a mono port that carries the mean as it takes a mono player (both of its sides),
// and one 3 dB above it back by those 3 dB, so that a stereo player reads the same on a mono
// output as on stereo speakers, on any release.

#include <string_view>

namespace zentavo::pipewire {

// The gain that takes a downmix 3 dB above the mean back to it.
inline constexpr float ABOVE_MEAN_DOWNMIX_GAIN = 0.70710678f;

// Whether a converter of PipeWire `version` ("0.3.65", "1.4.2"; the library of the process that
// runs the player's stream) mixes a stereo player onto a single port of `channel` at the mean of
// its two sides (true) rather than 3 dB above it; `normalized`: the player's stream sets
// `channelmix.normalize`. A version that does not read as one is taken as a current release.
bool downmixesToTheMean(std::string_view channel, std::string_view version, bool normalized);

}  // namespace zentavo::pipewire
