#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "CaptureCommand.h"
#include "RateText.h"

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

TEST(RateText, ShortestRoundTripWithAPointOnWholeNumbers) {
    const std::vector<std::pair<double, const char*>> cases = {
        {48000.0, "48000.0"},
        {44100.0, "44100.0"},
        {44099.5, "44099.5"},
        {44100.5, "44100.5"},
        {100000.0, "100000.0"},
        {192000.0, "192000.0"},
        {1e6, "1000000.0"},
        {1e20, "100000000000000000000.0"},
        {0.1, "0.1"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {-8000.0, "-8000.0"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::nan(""), "nan"},
    };
    for (const auto& [rate, text] : cases) EXPECT_EQ(formatRate(rate), text) << text;
    for (const double rate : {48000.000000000007, 1.0 / 3.0, 5e-324, 1.7976931348623157e308}) {
        const std::string text = formatRate(rate);
        EXPECT_EQ(std::strtod(text.c_str(), nullptr), rate) << text;
        EXPECT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace zentavo::mic
