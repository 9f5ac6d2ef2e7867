// The filter on a generated echo scene: it must remove the echo, and the process must compute
// exactly what the module computes in-process on the same frames.

#include <gtest/gtest.h>

#include <cstdio>

#include "AecHostSession.h"
#include "EchoCanceller.h"
#include "EchoScene.h"
#include "HelperPaths.h"
#include "InProcessFilter.h"

namespace zentavo::aec {
namespace {

tools::EchoSceneOptions sceneWithDoubleTalk() {
    tools::EchoSceneOptions options;
    options.seconds = 10.0;
    options.echoDelayMs = 60.0;
    options.nearTalkStartSeconds = 6.0;
    options.nearTalkEndSeconds = 7.5;
    options.noiseLevelDbfs = -70.0;
    options.variant = 3;
    return options;
}

TEST(EchoReduction, HelperRemovesAtLeastFifteenDecibelsOfEchoAfterTwoSeconds) {
    const tools::EchoSceneOptions options = sceneWithDoubleTalk();
    const tools::EchoScene scene = tools::generateEchoScene(options);
    std::vector<client::FilterStatistics> statistics;
    client::FilterOptions filter;
    filter.helperPath = testing::AEC_HELPER;
    filter.onStatistics = [&statistics](const client::FilterStatistics& line) { statistics.push_back(line); };
    const tools::HostSessionResult result = tools::runHostSession(filter, scene.farEnd, scene.microphone);
    ASSERT_EQ(result.error, "");
    ASSERT_EQ(result.cleaned.size(), scene.microphone.size());

    const auto farEndOnly = tools::farEndOnlyRanges(options, 2.0);
    const double before = tools::levelDb(scene.microphone, farEndOnly);
    const double after = tools::levelDb(result.cleaned, farEndOnly);
    EXPECT_GT(before, -40.0) << "the scene must carry an audible echo";
    EXPECT_GE(before - after, 15.0) << "microphone " << before << " dBFS, cleaned " << after << " dBFS";

    // The near-end talk must survive: the cleaned double-talk stretch keeps most of its energy.
    const std::vector<tools::SampleRange> doubleTalk = {{6 * 16000, 7 * 16000 + 8000}};
    EXPECT_GT(tools::levelDb(result.cleaned, doubleTalk), tools::levelDb(scene.nearEnd, doubleTalk) - 6.0);

    ASSERT_EQ(statistics.size(), 2u) << "1000 near-end frames give two statistics lines";
    EXPECT_TRUE(statistics[1].echoReturnLossDb && statistics[1].echoReturnLossEnhancementDb && statistics[1].delayMs);

    EXPECT_TRUE(result.cleaned == cleanInProcess(scene)) << "the helper's output differs from the in-process module's";
}

}  // namespace
}  // namespace zentavo::aec
