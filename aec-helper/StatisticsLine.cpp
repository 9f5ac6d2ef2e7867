#include "StatisticsLine.h"

#include <cstdio>

namespace zentavo::aec {

namespace {

void appendDouble(std::string& line, const char* label, const std::optional<double>& value) {
    if (!value) return;
    // The longest "%.2f" of a double (-DBL_MAX) is 313 characters, so every item fits whole.
    char item[400];
    const int length = std::snprintf(item, sizeof item, " %s=%.2f", label, *value);
    if (length > 0) line.append(item, static_cast<std::size_t>(length));
}

}  // namespace

std::string formatStatisticsLine(const FilterStatistics& statistics) {
    std::string line = "stats";
    appendDouble(line, "erl", statistics.echoReturnLoss);
    appendDouble(line, "erle", statistics.echoReturnLossEnhancement);
    if (statistics.delayMs) line += " delay_ms=" + std::to_string(*statistics.delayMs);
    appendDouble(line, "residual", statistics.residualEchoLikelihood);
    line += '\n';
    return line;
}

}  // namespace zentavo::aec
