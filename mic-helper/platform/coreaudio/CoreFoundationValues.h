#pragma once
// Between this program's values and CoreFoundation's: JSON values as property lists (for the
// aggregate-device descriptions), and CFString text as UTF-8.

#include <CoreFoundation/CoreFoundation.h>

#include <nlohmann/json.hpp>

#include <string>

namespace zentavo::coreaudio {

// The property list of `value`, the caller's to release: objects become dictionaries with string
// keys, arrays arrays, strings strings, booleans booleans and numbers numbers; null has no
// property list and gives null (and is left out of a dictionary or array holding it). Text that is
// not UTF-8 arrives with the bad bytes replaced, as the platform's own conversion leaves it.
CFPropertyListRef makePropertyList(const nlohmann::json& value);

// The UTF-8 text of `text`.
std::string utf8Text(CFStringRef text);

}  // namespace zentavo::coreaudio
