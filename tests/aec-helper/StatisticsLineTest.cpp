/*
 * Checks the line that formatStatisticsLine builds from four optional values, from an empty set to
 * the largest magnitudes.
 */
#include "StatisticsLine.h"

#include <gtest/gtest.h>

namespace zentavo::aec {
namespace {

TEST(StatisticsLine, PrintsPresentItemsInOrderWithTwoDecimals) {
    EXPECT_EQ(formatStatisticsLine({}), "stats\n");
    EXPECT_EQ(formatStatisticsLine({12.3, 25.04, 64, std::nullopt}), "stats erl=12.30 erle=25.04 delay_ms=64\n");
    // -1 is printed like any other delay and does not mean absent; -3.456 rounds to -3.46.
    EXPECT_EQ(formatStatisticsLine({12.5, -3.456, -1, 0.1}), "stats erl=12.50 erle=-3.46 delay_ms=-1 residual=0.10\n");
    EXPECT_EQ(formatStatisticsLine({std::nullopt, std::nullopt, std::nullopt, 0.999}), "stats residual=1.00\n");
    EXPECT_EQ(formatStatisticsLine({std::nullopt, 7.0, std::nullopt, std::nullopt}), "stats erle=7.00\n");
}

TEST(StatisticsLine, ExtremeValuesArePrintedWhole) {
    const std::string line = formatStatisticsLine({-1.7976931348623157e308, std::nullopt, INT32_MIN, std::nullopt});
    // This value has 309 digits before the point, so a small fixed buffer would cut it.
    EXPECT_EQ(line.rfind("stats erl=-179769313486231570", 0), 0u);
    EXPECT_NE(line.find(".00 delay_ms=-2147483648\n"), std::string::npos);
}

}  // namespace
}  // namespace zentavo::aec
