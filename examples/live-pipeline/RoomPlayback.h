#pragma once
// A loudspeaker playing into a room, heard by a microphone: the far-end signal convolved with the
// room's impulse response, one 10 ms frame at a time, as a live stream needs it.

#include <vector>

#include "zentavo/client/Audio.h"

namespace zentavo::examples {

class RoomPlayback {
public:
    explicit RoomPlayback(std::vector<float> impulseResponse);

    // What the microphone hears of `played`, the frame the loudspeaker plays now, together with
    // the reverberation of everything played before.
    client::Frame play(const client::Frame& played);

private:
    std::vector<float> response;
    // The last response.size() - 1 samples played, oldest first, then room for one frame.
    std::vector<float> history;
};

}  // namespace zentavo::examples
