/*
 * Gives back a scene's cleaned microphone without starting a helper process, so that tests can
 * measure it or compare it with a helper's output. The overload that takes a tuning creates its
 * own canceller and hands it to the other, which a test calls directly when it wants to question
 * the canceller afterwards.
 */
#pragma once
// A scene's frames through EchoCanceller in the test process, each far-end frame handed over
// before the near-end frame of the same 10 ms, as the host pairs them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

#include "DelayOption.h"
#include "EchoCanceller.h"
#include "EchoScene.h"
#include "zentavo/protocol/Audio.h"
#include "zentavo/protocol/FilterLines.h"
#include "zentavo/protocol/Packet.h"

namespace zentavo::aec {

inline std::vector<float> cleanInProcess(const tools::EchoScene& scene, EchoCanceller& canceller) {
    std::FILE* discard = std::fopen("/dev/null", "w");
    std::vector<float> cleaned;
    protocol::Frame frame{};
    // A remainder shorter than one frame is left out, so the result can be shorter than the
    // microphone.
    for (std::size_t start = 0; start + protocol::FRAME_SAMPLES <= scene.microphone.size(); start += protocol::FRAME_SAMPLES) {
        std::copy_n(scene.farEnd.begin() + static_cast<std::ptrdiff_t>(start), protocol::FRAME_SAMPLES, frame.begin());
        EXPECT_EQ(canceller.processFarEnd(frame), 0);
        std::copy_n(scene.microphone.begin() + static_cast<std::ptrdiff_t>(start), protocol::FRAME_SAMPLES, frame.begin());
        // The microphone frame is cleaned in place, so what is appended next is the output.
        EXPECT_EQ(canceller.processNearEnd(frame, discard), 0);
        cleaned.insert(cleaned.end(), frame.begin(), frame.end());
    }
    std::fclose(discard);
    return cleaned;
}

inline std::vector<float> cleanInProcess(const tools::EchoScene& scene, const FilterTuning& tuning = {}) {
    std::optional<EchoCanceller> canceller = EchoCanceller::create(DEFAULT_DELAY_MS, tuning);
    EXPECT_TRUE(canceller);
    // EXPECT_TRUE records a failure but goes on, so this return keeps the empty optional from
    // being dereferenced.
    if (!canceller) return {};
    return cleanInProcess(scene, *canceller);
}

}  // namespace zentavo::aec
