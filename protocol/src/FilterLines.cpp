/*
 * Writes filter statistics as one text line and reads such a line back. The line is "stats"
 * followed by label=value items, each after a single space, and a value that is absent has no
 * item. Decimals pass through formatFixed and parseDecimal, the delay through integer conversion,
 * so the process's locale affects neither direction.
 */
#include "zentavo/protocol/FilterLines.h"

#include <charconv>
#include <string>

#include "LocaleFreeNumbers.h"

namespace zentavo::protocol {

namespace {

void appendDouble(std::string& line, const char* label, const std::optional<double>& value) {
    if (!value) return;
    line += ' ';
    line += label;
    line += '=';
    line += formatFixed(*value, 2);
}

std::optional<std::int32_t> parseInt32(std::string_view text) {
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // "12x" stops before the end, and "2147483648" sets the error; both give no value, as does a
    // leading space or plus sign.
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

}  // namespace

std::string formatStatisticsLine(const FilterStatistics& statistics) {
    std::string line = "stats";
    // An erl of 12.5 and a delay of 40 alone give "stats erl=12.50 delay_ms=40".
    appendDouble(line, "erl", statistics.echoReturnLossDb);
    appendDouble(line, "erle", statistics.echoReturnLossEnhancementDb);
    if (statistics.delayMs) line += " delay_ms=" + std::to_string(*statistics.delayMs);
    appendDouble(line, "residual", statistics.residualEchoLikelihood);
    line += '\n';
    return line;
}

std::optional<FilterStatistics> parseStatisticsLine(std::string_view line) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (!line.starts_with("stats")) return std::nullopt;
    line.remove_prefix(5);
    FilterStatistics statistics;
    while (!line.empty()) {
        if (line.front() != ' ') return std::nullopt;
        line.remove_prefix(1);
        // For the last item find returns npos, and substr then takes the rest. Two spaces in a row
        // give an empty item, which fails for want of "=".
        const std::string_view item = line.substr(0, line.find(' '));
        line.remove_prefix(item.size());
        const std::size_t equals = item.find('=');
        if (equals == std::string_view::npos) return std::nullopt;
        const std::string_view label = item.substr(0, equals);
        const std::string_view text = item.substr(equals + 1);
        if (label == "delay_ms") {
            if (!(statistics.delayMs = parseInt32(text))) return std::nullopt;
            continue;
        }
        // Parsed before the label is compared: an unknown label is skipped if its value is a
        // number, but rejects the line otherwise.
        const std::optional<double> value = parseDecimal(text);
        if (!value) return std::nullopt;
        if (label == "erl") statistics.echoReturnLossDb = value;
        else if (label == "erle") statistics.echoReturnLossEnhancementDb = value;
        else if (label == "residual") statistics.residualEchoLikelihood = value;
    }
    return statistics;
}

}  // namespace zentavo::protocol
