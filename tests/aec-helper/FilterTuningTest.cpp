// The filter's tunings: what it takes from its environment, and what each tuning does to the
// echo and to the near-end talker.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "EchoCanceller.h"
#include "EchoScene.h"
#include "FilterTuning.h"
#include "InProcessFilter.h"

namespace zentavo::aec {
namespace {

// Stands in for getenv: an unset name gives null, while a name set to an empty string gives a
// pointer to "", so the table below can tell the two apart. The map is captured by value, because
// the pointers handed out point into that copy and hold only as long as the function object does.
std::function<const char*(const char*)> environmentOf(const std::map<std::string, std::string>& values) {
    return [values](const char* name) -> const char* {
        const auto found = values.find(name);
        return found == values.end() ? nullptr : found->second.c_str();
    };
}

// Runs each row through tuningFromEnvironment and compares the tuning and the complete list of
// refusals. A refused value must leave its own setting at the default without touching the other
// setting.
TEST(FilterTuning, TakenFromTheEnvironmentOrRefusedWithOneLine) {
    struct Case {
        std::map<std::string, std::string> environment;
        FilterTuning expected;  // on a build that can apply it
        std::vector<std::string> refusals;
    };
    // The tails shared by the refusal lines. A row puts the variable's name and the quoted value
    // in front, so a delay of 21 reads ZENTAVO_AEC_CAPTURE_DELAY_MS="21" followed by the delay
    // tail and its line end.
    const std::string profileLine = " is not a profile (default or duplex): the default runs\n";
    const std::string delayLine = " is not a whole number of milliseconds from 0 to 20: no capture alignment\n";
    const std::vector<Case> cases = {
        {{}, {}, {}},
        {{{"ZENTAVO_AEC_PROFILE", ""}, {"ZENTAVO_AEC_CAPTURE_DELAY_MS", ""}}, {}, {}},
        {{{"ZENTAVO_AEC_PROFILE", "default"}, {"ZENTAVO_AEC_CAPTURE_DELAY_MS", "0"}}, {}, {}},
        {{{"ZENTAVO_AEC_PROFILE", "duplex"}}, {FilterProfile::Duplex, 0}, {}},
        {{{"ZENTAVO_AEC_CAPTURE_DELAY_MS", "5"}}, {FilterProfile::Default, 5}, {}},
        {{{"ZENTAVO_AEC_PROFILE", "duplex"}, {"ZENTAVO_AEC_CAPTURE_DELAY_MS", "20"}}, {FilterProfile::Duplex, 20}, {}},
        {{{"ZENTAVO_AEC_PROFILE", "Duplex"}}, {}, {"ZENTAVO_AEC_PROFILE=\"Duplex\"" + profileLine}},
        // A value cannot forge or split a line.
        {{{"ZENTAVO_AEC_PROFILE", "x\nstarted"}}, {}, {"ZENTAVO_AEC_PROFILE=\"x?started\"" + profileLine}},
        {{{"ZENTAVO_AEC_PROFILE", std::string(70, 'a')}}, {},
         {"ZENTAVO_AEC_PROFILE=\"" + std::string(64, 'a') + "...\"" + profileLine}},
        {{{"ZENTAVO_AEC_CAPTURE_DELAY_MS", "21"}}, {}, {"ZENTAVO_AEC_CAPTURE_DELAY_MS=\"21\"" + delayLine}},
        {{{"ZENTAVO_AEC_CAPTURE_DELAY_MS", "-1"}}, {}, {"ZENTAVO_AEC_CAPTURE_DELAY_MS=\"-1\"" + delayLine}},
        {{{"ZENTAVO_AEC_CAPTURE_DELAY_MS", "5ms"}}, {}, {"ZENTAVO_AEC_CAPTURE_DELAY_MS=\"5ms\"" + delayLine}},
        {{{"ZENTAVO_AEC_CAPTURE_DELAY_MS", " 5"}}, {}, {"ZENTAVO_AEC_CAPTURE_DELAY_MS=\" 5\"" + delayLine}},
        {{{"ZENTAVO_AEC_CAPTURE_DELAY_MS", "99999999999999999999"}}, {},
         {"ZENTAVO_AEC_CAPTURE_DELAY_MS=\"99999999999999999999\"" + delayLine}},
        // One value refused, the other kept.
        {{{"ZENTAVO_AEC_PROFILE", "duplex"}, {"ZENTAVO_AEC_CAPTURE_DELAY_MS", "x"}}, {FilterProfile::Duplex, 0},
         {"ZENTAVO_AEC_CAPTURE_DELAY_MS=\"x\"" + delayLine}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> refusals;
        const FilterTuning tuning = tuningFromEnvironment(environmentOf(c.environment), refusals);
        std::vector<std::string> expectedRefusals = c.refusals;
        FilterTuning expected = c.expected;
        // A build that cannot apply a tuning must fall back to the default and say so in one more
        // line, after those about single values. The row with duplex and a delay of "x" therefore
        // expects two lines there, while a row whose accepted tuning is already the default
        // expects no extra one.
        if (!tuningSupported() && !expected.isDefault()) {
            expectedRefusals.push_back(
                "ZENTAVO_AEC_PROFILE and ZENTAVO_AEC_CAPTURE_DELAY_MS need the configurable echo canceller of "
                "webrtc-audio-processing 2.x; this build has " ZENTAVO_APM_DESCRIPTION ": the default runs\n");
            expected = {};
        }
        // The map is sorted by name, so a row that sets both variables is labelled with its
        // capture delay: duplex with 20 shows as "20".
        const std::string shown = c.environment.empty() ? "(nothing set)" : c.environment.begin()->second;
        EXPECT_EQ(tuning.profile, expected.profile) << shown;
        EXPECT_EQ(tuning.captureDelayMs, expected.captureDelayMs) << shown;
        EXPECT_EQ(refusals, expectedRefusals) << shown;
    }
}

// Gives how much quieter the output is than the microphone where only the far end talks, so
// near-end talk does not count as echo left over. A microphone at -30 dBFS and an output at -52
// dBFS give 22 dB.
double echoReductionDb(const tools::EchoSceneOptions& options, const tools::EchoScene& scene,
                       const std::vector<float>& out) {
    const auto farEndOnly = tools::farEndOnlyRanges(options, 3.0);
    return tools::levelDb(scene.microphone, farEndOnly) - tools::levelDb(out, farEndOnly);
}

TEST(FilterTuning, CaptureAlignmentCancelsEchoThatArrivesTooSoon) {
    if (!tuningSupported()) GTEST_SKIP() << "this build cannot configure the echo canceller";
    // Echo 2 to 4 ms after its far-end frame in a dry room: too soon for the module's delay
    // estimator on its own, which then never finds the echo.
    for (const double echoDelayMs : {2.0, 3.0, 4.0}) {
        tools::EchoSceneOptions options;
        options.seconds = 12.0;
        options.echoDelayMs = echoDelayMs;
        options.roomRt60Seconds = 0.1;
        options.noiseLevelDbfs = -70.0;
        const tools::EchoScene scene = tools::generateEchoScene(options);
        // Empty braces cannot bind to the EchoCanceller reference of the other overload, so this
        // call takes the one with a FilterTuning and runs the default tuning.
        const double plain = echoReductionDb(options, scene, cleanInProcess(scene, {}));
        const double aligned = echoReductionDb(options, scene, cleanInProcess(scene, {FilterProfile::Default, 5}));
        // Guards the test itself: if the default tuning already removed this echo, the next check
        // would say nothing about the alignment.
        EXPECT_LT(plain, 10.0) << "the scene must be one the default cannot clean (echo " << echoDelayMs << " ms late)";
        EXPECT_GE(aligned, 30.0) << "echo " << echoDelayMs << " ms late; without alignment " << plain << " dB";
    }
}

TEST(FilterTuning, DuplexKeepsTheNearEndTalkerAndStillRemovesTheEcho) {
    if (!tuningSupported()) GTEST_SKIP() << "this build cannot configure the echo canceller";
    tools::EchoSceneOptions options;
    options.seconds = 14.0;
    options.echoDelayMs = 60.0;
    options.echoLevelDb = 6.0;  // loud echo: the default suppresses the talker most here
    options.nearTalkStartSeconds = 8.0;
    options.nearTalkEndSeconds = 12.0;
    options.noiseLevelDbfs = -70.0;
    options.variant = 2;
    const tools::EchoScene scene = tools::generateEchoScene(options);
    // Measures from 8.5 s to 12 s, samples 136000 to 192000, which leaves out the first half
    // second of the talk.
    const std::vector<tools::SampleRange> doubleTalk = {{8 * 16000 + 8000, 12 * 16000}};
    // The near end's level in the output against its level alone (the echo left is small).
    const auto nearEndChangeDb = [&](const std::vector<float>& out) {
        // At 0 dB the talker comes out as loud as alone; negative values mean that the filter took
        // part of the talk away with the echo.
        return tools::levelDb(out, doubleTalk) - tools::levelDb(scene.nearEnd, doubleTalk);
    };
    const std::vector<float> byDefault = cleanInProcess(scene, {});
    const std::vector<float> duplex = cleanInProcess(scene, {FilterProfile::Duplex, 0});
    // Two bounds on the talker, one relative to the default tuning and one absolute. The echo
    // check after them is needed as well, since a filter that passed the microphone through
    // unchanged could meet both.
    EXPECT_GE(nearEndChangeDb(duplex), nearEndChangeDb(byDefault) + 2.0)
        << "duplex " << nearEndChangeDb(duplex) << " dB, default " << nearEndChangeDb(byDefault) << " dB";
    EXPECT_GE(nearEndChangeDb(duplex), -2.0);
    EXPECT_GE(echoReductionDb(options, scene, duplex), 20.0);
}

TEST(FilterTuning, DuplexCancelsFromItsFirstFramesThroughThePlacingOfItsDelay) {
    if (!tuningSupported()) GTEST_SKIP() << "this build cannot configure the echo canceller";
    // Echo 60 ms and 150 ms late: the far end's delay is placed from the lags measured within the
    // first second, and the canceller that takes over on the new timing must not let echo through.
    for (const double echoDelayMs : {60.0, 150.0}) {
        tools::EchoSceneOptions options;
        options.seconds = 4.0;
        options.echoDelayMs = echoDelayMs;
        options.noiseLevelDbfs = -70.0;
        const tools::EchoScene scene = tools::generateEchoScene(options);
        const std::vector<float> duplex = cleanInProcess(scene, {FilterProfile::Duplex, 0});
        // Only whole frames come back, so the expected size is rounded down to a multiple of the
        // frame. It is an ASSERT because the ranges below index into the output by the scene's
        // times.
        ASSERT_EQ(duplex.size(), scene.microphone.size() / protocol::FRAME_SAMPLES * protocol::FRAME_SAMPLES);
        const auto reductionDb = [&](double from, double to) {
            const std::vector<tools::SampleRange> range = {{static_cast<std::size_t>(from * 16000), static_cast<std::size_t>(to * 16000)}};
            return tools::levelDb(scene.microphone, range) - tools::levelDb(duplex, range);
        };
        // The window is counted from the echo's arrival, since before it there is nothing to
        // remove: 0.31 s to 0.56 s for an echo 60 ms late, 0.40 s to 0.65 s for one 150 ms late.
        const double start = reductionDb(echoDelayMs / 1000.0 + 0.25, echoDelayMs / 1000.0 + 0.5);
        EXPECT_GE(start, 10.0) << "echo " << echoDelayMs << " ms late, within half a second of its start";
        // Each quarter second after, through the placement and the handover to the new canceller.
        for (double from = 0.5; from + 0.25 <= options.seconds; from += 0.25) {
            // The windows start at 0.5 s and end with the one from 3.75 s to 4 s. Each is judged
            // alone, because an average over the whole run could hide a short burst of echo.
            EXPECT_GE(reductionDb(from, from + 0.25), 10.0) << "echo " << echoDelayMs << " ms late, from " << from << " s";
        }
    }
}

}  // namespace
}  // namespace zentavo::aec
