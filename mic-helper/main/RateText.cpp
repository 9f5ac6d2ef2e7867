#include "RateText.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace zentavo::mic {

namespace {

// Enough fractional digits for the smallest subnormal double, and room for the largest double's
// 309 integer digits.
constexpr int MAX_FRACTION_DIGITS = 1100;
constexpr std::size_t TEXT_CAPACITY = 1500;

}  // namespace

std::string formatRate(double hertz) {
    if (std::isnan(hertz)) return "nan";
    if (std::isinf(hertz)) return hertz > 0 ? "inf" : "-inf";
    // The fewest fractional digits whose correctly rounded decimal reads back to the same double.
    // (The C++ library's shortest-form conversion is not on every system the helper runs on.)
    char text[TEXT_CAPACITY];
    for (int digits = 0; digits <= MAX_FRACTION_DIGITS; ++digits) {
        std::snprintf(text, sizeof text, "%.*f", digits, hertz);
        if (std::strtod(text, nullptr) == hertz) break;
    }
    std::string formatted(text);
    if (formatted.find('.') == std::string::npos) formatted += ".0";
    return formatted;
}

}  // namespace zentavo::mic
