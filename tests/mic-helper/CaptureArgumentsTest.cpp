/*
 * Checks how the capture's text inputs become values: the pid list, the mute word and the host's
 * pid from the environment. Unusable text is no error in these calls: a bad list entry is skipped,
 * another word means no mute, and a bad host pid gives way to the parent passed in.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "CaptureCommand.h"

namespace zentavo::mic {
namespace {

TEST(PidList, KeepsWholeSignedDecimalIntegersInOrder) {
    using Pids = std::vector<std::int32_t>;
    // Entries are judged one by one and not trimmed, so " 42,42 ,4 2,42" keeps just its last 42.
    // 2147483648 is one above the 32-bit maximum and is dropped, while duplicates stay.
    const std::vector<std::pair<const char*, Pids>> cases = {
        {"123,,456,", {123, 456}},
        {",501,501", {501, 501}},
        {"abc", {}},
        {"", {}},
        {",,,", {}},
        {"+42", {42}},
        {"-7", {-7}},
        {"00042", {42}},
        {"2147483647,2147483648", {2147483647}},
        {"-2147483648,-2147483649", {INT32_MIN}},
        {"99999999999999999999999,5", {5}},
        {" 42,42 ,4 2,42", {42}},
        {"+,-,+-1,0x10,1e3,12abc", {}},
        {"0,-0", {0, 0}},
    };
    for (const auto& [text, pids] : cases) EXPECT_EQ(parsePidList(text), pids) << '"' << text << '"';
}

TEST(PidList, MuteOnlyForTheExactWord) {
    EXPECT_TRUE(muteRequested({"helper", "capture-incoming", "1", "mute"}));
    EXPECT_TRUE(muteRequested({"helper", "capture-incoming", "1", "mute", "ignored"}));
    EXPECT_FALSE(muteRequested({"helper", "capture-incoming", "1"}));
    EXPECT_FALSE(muteRequested({"helper", "capture-incoming", "1", "Mute"}));
    EXPECT_FALSE(muteRequested({"helper", "capture-incoming", "1", "muted"}));
    EXPECT_FALSE(muteRequested({"helper", "capture-incoming", "1", ""}));
}

TEST(HostPid, TheHostNamedInTheEnvironmentElseTheParent) {
    EXPECT_EQ(startingParent(nullptr, 300), 300);
    EXPECT_EQ(startingParent("4242", 300), 4242);
    // Stricter than the pid list: "+42" is refused here, and so is 1, although it is a whole
    // number.
    for (const char* ignored : {"", "1", "0", "-5", "+42", "abc", "42x", " 42", "99999999999"}) {
        EXPECT_EQ(startingParent(ignored, 300), 300) << '"' << ignored << '"';
    }
}

}  // namespace
}  // namespace zentavo::mic
