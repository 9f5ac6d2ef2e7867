/*
 * Checks, with tables of inputs and expected results, how the delay option is read: first the
 * conversion of one text to an int, then the choice of a hint from a whole argument list.
 */
#include "DelayOption.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

namespace zentavo::aec {
namespace {

TEST(ParseLeadingInteger, ReadsLikeAtoiAndSaturatesInsteadOfOverflowing) {
    // The limits are tried exactly and one step beyond: 2147483647 is kept, 2147483648 is held at
    // INT_MAX.
    const std::vector<std::pair<const char*, int>> cases = {
        {"40", 40},          {"40ms", 40},        {"abc", 0},          {"", 0},
        {"  \t\n+17", 17},   {"-5", -5},          {"- 5", 0},          {"+-5", 0},
        {"007", 7},          {"2147483647", INT_MAX},                  {"2147483648", INT_MAX},
        {"-2147483648", INT_MIN},                 {"-2147483649", INT_MIN},
        {"99999999999999999999999999", INT_MAX}, {"-99999999999999999999999999", INT_MIN},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(parseLeadingInteger(text), expected) << '"' << text << '"';
}

TEST(DelayHintFromArguments, OnlyExactlyTheOptionAndOneValueCount) {
    using Arguments = std::vector<const char*>;
    // 80 is expected for a list that is not exactly the option and one value, and also for a
    // negative value. A value without leading digits gives 0 instead, and "1e9999" gives 1 because
    // reading stops at the "e".
    const std::vector<std::pair<Arguments, int>> cases = {
        {{}, 80},
        {{"--delay-ms"}, 80},
        {{"--delay-ms", "40"}, 40},
        {{"--delay-ms", "0"}, 0},
        {{"--delay-ms", "-5"}, 80},
        {{"--delay-ms", "abc"}, 0},
        {{"--delay-ms", "40ms"}, 40},
        {{"--delay-ms", "600"}, 600},
        {{"--delay-ms", "1e9999"}, 1},
        {{"--delay-ms", "99999999999"}, INT_MAX},
        {{"--delay", "40"}, 80},
        {{"--delay-ms=40", "40"}, 80},
        {{"--DELAY-MS", "40"}, 80},
        {{"--delay-ms", "40", "extra"}, 80},
        {{"40", "--delay-ms"}, 80},
    };
    for (const auto& [arguments, expected] : cases) {
        EXPECT_EQ(delayHintFromArguments(arguments), expected)
            << (arguments.empty() ? "(none)" : arguments[0]) << " ... (" << arguments.size() << " arguments)";
    }
}

}  // namespace
}  // namespace zentavo::aec
