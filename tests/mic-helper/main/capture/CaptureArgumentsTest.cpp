#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "CaptureCommand.h"

namespace zentavo::mic {
namespace {

TEST(PidList, KeepsWholeSignedDecimalIntegersInOrder) {
    using Pids = std::vector<std::int32_t>;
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
    EXPECT_EQ(startingParent(nullptr, 300).host, 300);
    EXPECT_FALSE(startingParent(nullptr, 300).named);
    EXPECT_EQ(startingParent("4242", 300).host, 4242);
    EXPECT_TRUE(startingParent("4242", 300).named);
    EXPECT_EQ(startingParent("1", 300).host, 1) << "a container's first process may be the host";
    for (const char* ignored : {"", "0", "-5", "+42", "abc", "42x", " 42", "99999999999"}) {
        EXPECT_EQ(startingParent(ignored, 300).host, 300) << '"' << ignored << '"';
        EXPECT_FALSE(startingParent(ignored, 300).named) << '"' << ignored << '"';
    }
}

TEST(HostPid, TheHostIsGoneWhenTheParentIsNoLongerIt) {
    struct Case {
        HostWatch watch;
        pid_t parent;
        bool gone;
    };
    const Case cases[] = {
        {{300, false}, 300, false}, {{300, false}, 301, true}, {{300, false}, 1, true},
        {{4242, true}, 4242, false}, {{4242, true}, 1, true},  {{4242, true}, 300, true},
        {{1, true}, 1, false},       {{1, true}, 300, true},   {{1, false}, 1, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hostGone(c.watch, c.parent), c.gone)
            << "host " << c.watch.host << (c.watch.named ? " (named)" : "") << ", parent " << c.parent;
    }
}

}  // namespace
}  // namespace zentavo::mic
