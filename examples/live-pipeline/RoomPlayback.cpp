#include "RoomPlayback.h"

#include <algorithm>

namespace zentavo::examples {

RoomPlayback::RoomPlayback(std::vector<float> impulseResponse)
    : response(impulseResponse.empty() ? std::vector<float>{0.0f} : std::move(impulseResponse)),
      history(response.size() - 1 + client::FRAME_SAMPLES, 0.0f) {}

client::Frame RoomPlayback::play(const client::Frame& played) {
    const std::size_t past = response.size() - 1;
    std::copy(played.begin(), played.end(), history.begin() + static_cast<std::ptrdiff_t>(past));
    client::Frame heard{};
    for (std::size_t n = 0; n < client::FRAME_SAMPLES; ++n) {
        // history[past + n] is the sample played now; response[k] weighs the one played k ago.
        double sum = 0.0;
        const float* newest = history.data() + past + n;
        for (std::size_t k = 0; k < response.size(); ++k) sum += static_cast<double>(response[k]) * newest[-static_cast<std::ptrdiff_t>(k)];
        heard[n] = static_cast<float>(sum);
    }
    // Keep the newest `past` samples for the next frame.
    std::copy(history.end() - static_cast<std::ptrdiff_t>(past), history.end(), history.begin());
    return heard;
}

}  // namespace zentavo::examples
