#pragma once
// The filter's only option: "--delay-ms N", the hint given to the echo canceller before every
// near-end frame.

#include <span>
#include <string_view>

namespace zentavo::aec {

inline constexpr int DEFAULT_DELAY_MS = 80;
inline constexpr std::string_view DELAY_OPTION = "--delay-ms";

// Reads a decimal integer the way atoi does (leading white space, optional sign, digits up to the
// first non-digit, 0 when there are none) but saturates at the int range instead of overflowing.
int parseLeadingInteger(std::string_view text);

// The delay hint from the arguments after the program name: only exactly "--delay-ms N" counts;
// any other command line, and a negative N, give DEFAULT_DELAY_MS.
int delayHintFromArguments(std::span<const char* const> arguments);

}  // namespace zentavo::aec
