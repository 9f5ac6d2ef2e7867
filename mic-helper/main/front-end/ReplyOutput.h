#pragma once
// How ZentavoMicHelper answers: one reply (written by protocol/DeviceReplies.h) per line on
// standard output.

#include <cstdio>
#include <string>

namespace zentavo::mic {

// Writes the reply and a newline to `out` through its stream buffer.
void printReply(const std::string& reply, std::FILE* out = stdout);

}  // namespace zentavo::mic
