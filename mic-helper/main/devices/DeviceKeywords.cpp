#include "DeviceKeywords.h"

#include <algorithm>

namespace zentavo::mic {

namespace {

constexpr std::string_view KELVIN_SIGN = "\xE2\x84\xAA";                // U+212A
constexpr std::string_view CAPITAL_I_WITH_DOT = "\xC4\xB0";             // U+0130
constexpr std::string_view SMALL_I_WITH_COMBINING_DOT = "i\xCC\x87";    // U+0069 U+0307

bool containsAny(std::string_view text, const auto& keywords) {
    return std::any_of(keywords.begin(), keywords.end(),
                       [text](std::string_view keyword) { return text.find(keyword) != std::string_view::npos; });
}

}  // namespace

std::string lowercaseForMatching(std::string_view text) {
    std::string lower;
    lower.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::string_view rest = text.substr(i);
        if (rest.starts_with(KELVIN_SIGN)) {
            lower += 'k';
            i += KELVIN_SIGN.size();
        } else if (rest.starts_with(CAPITAL_I_WITH_DOT)) {
            lower += SMALL_I_WITH_COMBINING_DOT;
            i += CAPITAL_I_WITH_DOT.size();
        } else {
            const char c = text[i++];
            lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        }
    }
    return lower;
}

std::string matchText(std::string_view uid, std::string_view name) {
    return lowercaseForMatching(uid) + lowercaseForMatching(name);
}

bool containsExclusionKeyword(std::string_view text) { return containsAny(text, EXCLUSION_KEYWORDS); }

bool containsBuiltInKeyword(std::string_view text) { return containsAny(text, BUILT_IN_KEYWORDS); }

}  // namespace zentavo::mic
