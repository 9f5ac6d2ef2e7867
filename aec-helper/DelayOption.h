#pragma once
// The filter's only option, DELAY_OPTION N (protocol/FilterCommandLine.h), the hint given to the
// echo canceller before every near-end frame.

#include <span>
#include <string_view>

#include "zentavo/protocol/FilterCommandLine.h"

namespace zentavo::aec {

using protocol::DEFAULT_DELAY_MS;
using protocol::DELAY_OPTION;

// Reads a decimal integer the way atoi does (leading white space, optional sign, digits up to the
// first non-digit, 0 when there are none) but saturates at the int range instead of overflowing.
int parseLeadingInteger(std::string_view text);

// The delay hint from the arguments after the program name: only exactly DELAY_OPTION N counts;
// any other command line, and a negative N, give DEFAULT_DELAY_MS.
int delayHintFromArguments(std::span<const char* const> arguments);

}  // namespace zentavo::aec
