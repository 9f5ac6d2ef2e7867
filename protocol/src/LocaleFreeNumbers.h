#pragma once
// Decimal numbers written and read the same in every locale. A host may switch its process to a
// locale whose decimal separator is a comma (GUI toolkits call setlocale(LC_ALL, "")); the
// helpers' lines are bytes on a pipe, so both sides use the "C" locale's form whatever the
// process's locale is.

#include <optional>
#include <string>
#include <string_view>

namespace zentavo::protocol {

// printf's "%.*f" of `value` with `digits` fractional digits, in the "C" locale.
std::string formatFixed(double value, int digits);

// strtod's syntax in the "C" locale, the whole text and nothing after it.
std::optional<double> parseDecimal(std::string_view text);

}  // namespace zentavo::protocol
