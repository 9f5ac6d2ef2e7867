#pragma once
// The exit statuses of both helpers.

namespace zentavo::protocol {

inline constexpr int EXIT_OK = 0;      // the stream or command ended as it should; a capture stopped
inline constexpr int EXIT_FAILED = 1;  // a failure, or an argument error of the device helper

}  // namespace zentavo::protocol
