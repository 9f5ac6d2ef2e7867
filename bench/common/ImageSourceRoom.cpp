/*
 * Builds the echo path by mirroring the loudspeaker in the walls and adding one band-limited
 * impulse per image. Wall losses and distance set only the relative strength of the images,
 * because the finished response is rescaled to the requested energy. The Sabine estimate is
 * separate from that sum and gives a caller a fitting length for the response.
 */
#include "ImageSourceRoom.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "zentavo/client/Audio.h"

namespace zentavo::bench {
namespace {

constexpr double SPEED_OF_SOUND = 343.0;  // metres per second
constexpr int SINC_HALF_WIDTH = 16;        // taps on each side of a fractional delay

// Adds `amplitude` at the fractional position `at` through a Hann-windowed sinc.
void addImpulse(std::vector<double>& response, double at, double amplitude) {
    const auto centre = static_cast<long>(std::floor(at));
    // Covers 32 taps around the position: 100.25 gives taps 85 to 116. Taps outside the response
    // are skipped, so an impulse near either end is cut.
    for (long n = centre - SINC_HALF_WIDTH + 1; n <= centre + SINC_HALF_WIDTH; ++n) {
        if (n < 0 || n >= static_cast<long>(response.size())) continue;
        const double x = static_cast<double>(n) - at;
        // The limit at zero is set by hand to avoid 0 / 0. At a whole-sample position the other
        // taps are practically zero, which leaves a single impulse.
        const double sinc = x == 0.0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
        const double window = 0.5 + 0.5 * std::cos(std::numbers::pi * x / SINC_HALF_WIDTH);
        response[static_cast<std::size_t>(n)] += amplitude * sinc * window;
    }
}

}  // namespace

double sabineRt60Seconds(const ShoeboxRoom& room) {
    const auto& [x, y, z] = room.size;
    const double area = 2.0 * (x * y + x * z + y * z);
    // The default room has 60 cubic metres and 94 square metres of wall, so 0.161 * 60 / (0.35 *
    // 94) gives about 0.29 s. The floor keeps the result finite for walls that absorb nothing.
    return 0.161 * x * y * z / (std::max(1e-6, room.absorption) * area);
}

std::vector<float> imageSourceResponse(const ShoeboxRoom& room, double lengthSeconds, double extraDelaySeconds,
                                       double gainDb) {
    const double rate = client::SAMPLE_RATE_HZ;
    const double offset = std::max(0.0, extraDelaySeconds) * rate;
    std::vector<double> response(static_cast<std::size_t>(offset + std::max(0.01, lengthSeconds) * rate), 0.0);
    // Absorption is a share of energy, so the amplitude factor is the root of what remains: 0.35
    // leaves about 0.81 per reflection.
    const double reflection = std::sqrt(1.0 - std::clamp(room.absorption, 0.0, 1.0));
    const double longestPath = std::max(0.01, lengthSeconds) * SPEED_OF_SOUND;
    // Images further away than the response is long cannot reach it.
    std::array<int, 3> orders{};
    for (int axis = 0; axis < 3; ++axis) {
        // Images repeat every two room lengths. For 0.3 s, or 102.9 m, and a 5 m side this is
        // ceil(10.29) + 1 = 12 cells each way; the extra cell allows for the positions within a
        // cell.
        orders[axis] = static_cast<int>(std::ceil(longestPath / (2.0 * room.size[axis]))) + 1;
    }
    for (int nx = -orders[0]; nx <= orders[0]; ++nx) {
        for (int ny = -orders[1]; ny <= orders[1]; ++ny) {
            for (int nz = -orders[2]; nz <= orders[2]; ++nz) {
                const std::array<int, 3> cell{nx, ny, nz};
                // Each cell holds eight images: the loudspeaker mirrored or not along each axis.
                for (int mirror = 0; mirror < 8; ++mirror) {
                    double squared = 0.0;
                    int walls = 0;
                    for (int axis = 0; axis < 3; ++axis) {
                        const int flipped = (mirror >> axis) & 1;
                        const double position = (1 - 2 * flipped) * room.loudspeaker[axis] + 2.0 * cell[axis] * room.size[axis];
                        const double distance = position - room.microphone[axis];
                        squared += distance * distance;
                        // With a 5 m side and the loudspeaker at 1 m, cell 0 flipped lies at -1 m
                        // and cell 1 flipped at 9 m, one wall each; cell 1 unflipped lies at 11 m,
                        // after two walls.
                        walls += std::abs(cell[axis] - flipped) + std::abs(cell[axis]);
                    }
                    // Keeps the division below finite when both devices share a position.
                    const double distance = std::max(0.05, std::sqrt(squared));
                    if (distance > longestPath) continue;
                    const double amplitude = std::pow(reflection, walls) / (4.0 * std::numbers::pi * distance);
                    addImpulse(response, offset + distance / SPEED_OF_SOUND * rate, amplitude);
                }
            }
        }
    }
    double energy = 0.0;
    for (const double h : response) energy += h * h;
    // The sum of squares becomes 10^(gainDb / 10), whatever the room and distance.
    const double scale = std::pow(10.0, gainDb / 20.0) / std::sqrt(std::max(energy, 1e-30));
    std::vector<float> scaled(response.size());
    std::transform(response.begin(), response.end(), scaled.begin(), [&](double h) { return static_cast<float>(h * scale); });
    return scaled;
}

}  // namespace zentavo::bench
