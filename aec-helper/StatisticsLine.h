#pragma once
// The statistics line the filter writes to standard error every 500th near-end frame.

#include <cstdint>
#include <optional>
#include <string>

namespace zentavo::aec {

inline constexpr std::int64_t STATISTICS_INTERVAL_FRAMES = 500;

// The items of the module's statistics record that the line reports, each possibly absent.
struct FilterStatistics {
    std::optional<double> echoReturnLoss;
    std::optional<double> echoReturnLossEnhancement;
    std::optional<std::int32_t> delayMs;
    std::optional<double> residualEchoLikelihood;
};

// "stats" followed by " label=value" for every item present, in a fixed order, and a newline.
std::string formatStatisticsLine(const FilterStatistics& statistics);

}  // namespace zentavo::aec
