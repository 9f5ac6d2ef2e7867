#include "DelayOption.h"

#include <cstdint>
#include <limits>

namespace zentavo::aec {

namespace {

// The white space that atoi skips in the C locale.
bool isCSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

int parseLeadingInteger(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && isCSpace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    constexpr std::int64_t upper = std::numeric_limits<int>::max();
    // The magnitude stops growing one past the int maximum, which is exactly the int minimum's
    // magnitude, so both signs saturate without overflow.
    constexpr std::int64_t limit = upper + 1;
    std::int64_t magnitude = 0;
    for (; i < text.size() && isDigit(text[i]); ++i) {
        magnitude = magnitude * 10 + (text[i] - '0');
        if (magnitude > limit) magnitude = limit;
    }
    if (negative) return static_cast<int>(-magnitude);
    return static_cast<int>(magnitude > upper ? upper : magnitude);
}

int delayHintFromArguments(std::span<const char* const> arguments) {
    if (arguments.size() != 2 || arguments[0] == nullptr || arguments[1] == nullptr ||
        std::string_view(arguments[0]) != DELAY_OPTION) {
        return DEFAULT_DELAY_MS;
    }
    const int value = parseLeadingInteger(arguments[1]);
    return value < 0 ? DEFAULT_DELAY_MS : value;
}

}  // namespace zentavo::aec
