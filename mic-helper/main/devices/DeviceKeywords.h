#pragma once
// The keyword tests that pick the real microphone out of the device list.

#include <array>
#include <string>
#include <string_view>

namespace zentavo::mic {

// Loopback drivers, this program's own devices, anything calling itself virtual, and the
// microphones of handheld Apple devices.
inline constexpr std::array<std::string_view, 7> EXCLUSION_KEYWORDS = {"blackhole", "zentavo", "vb-audio", "virtual",
                                                                       "iphone",    "ipad",    "ipod"};
inline constexpr std::array<std::string_view, 3> BUILT_IN_KEYWORDS = {"builtin", "built-in", "macbook"};

// The Unicode default lowercase mapping as far as it can produce the ASCII letters of the
// keywords: A-Z, KELVIN SIGN (to k) and LATIN CAPITAL LETTER I WITH DOT ABOVE (to i and a
// combining dot above). Every other character is left as it is: its lowercase form is not ASCII,
// so it can take no part in a keyword match either way.
std::string lowercaseForMatching(std::string_view text);

// The device's match text: its lowercased UID followed directly by its lowercased name.
std::string matchText(std::string_view uid, std::string_view name);

bool containsExclusionKeyword(std::string_view matchText);
bool containsBuiltInKeyword(std::string_view matchText);

}  // namespace zentavo::mic
