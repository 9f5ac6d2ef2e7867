#pragma once

#include <string>

namespace zentavo::mic {

// A rate in hertz as the capture's messages write it: the shortest decimal without an exponent
// that reads back to the same double, with ".0" kept on whole numbers (48000.0, 44099.5,
// 192000.0). Values that are not finite read "nan", "inf" or "-inf".
std::string formatRate(double hertz);

}  // namespace zentavo::mic
