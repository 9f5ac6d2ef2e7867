#include "RateText.h"

#include <charconv>

namespace zentavo::mic {

std::string formatRate(double hertz) {
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, hertz);
    std::string formatted(text, result.ptr);
    if (formatted.find_first_not_of("-0123456789") == std::string::npos) formatted += ".0";
    return formatted;
}

}  // namespace zentavo::mic
