#pragma once
// The clock that the library's deadlines are on.

#include <chrono>

namespace zentavo::client {

using Clock = std::chrono::steady_clock;

}  // namespace zentavo::client
