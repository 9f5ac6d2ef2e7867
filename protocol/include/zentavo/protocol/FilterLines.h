#pragma once
// The lines ZentavoAecHelper writes to standard error, each writer beside its parser: the
// readiness line, the statistics line (every 500th near-end frame) and the one error line.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zentavo::protocol {

// Both helpers say they are ready with this line.
inline constexpr std::string_view STARTED_LINE = "started\n";
inline constexpr std::string_view FILTER_ERROR_LINE = "error: invalid packet or processing failure\n";
inline constexpr std::int64_t STATISTICS_INTERVAL_FRAMES = 500;

// The items of the echo canceller's statistics that the line reports, each possibly absent.
struct FilterStatistics {
    std::optional<double> echoReturnLossDb;
    std::optional<double> echoReturnLossEnhancementDb;
    std::optional<std::int32_t> delayMs;  // the delay the echo canceller estimates
    std::optional<double> residualEchoLikelihood;

    bool operator==(const FilterStatistics&) const = default;
};

// "stats" followed by " label=value" for every item present (erl, erle, delay_ms, residual, in
// that order; doubles with two decimals), and a newline.
std::string formatStatisticsLine(const FilterStatistics& statistics);

// The statistics of a line such as "stats erl=12.30 erle=25.04 delay_ms=64" (the newline may be
// there or not). Absent when the line is not one: another start, an item without "=", a value
// that is not a number, a delay that is not a whole number in the 32-bit range. Labels it does
// not know are passed over.
std::optional<FilterStatistics> parseStatisticsLine(std::string_view line);

}  // namespace zentavo::protocol
