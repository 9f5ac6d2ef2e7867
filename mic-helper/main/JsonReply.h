#pragma once
// The replies of ZentavoMicHelper: one compact JSON text per line on standard output.

#include <nlohmann/json.hpp>

#include <cstdio>
#include <optional>
#include <string>

namespace zentavo::mic {

// The reply text: compact, non-ASCII as raw UTF-8, control characters escaped, every forward
// slash escaped as "\/". Absent when the value cannot be serialised (a string that is not UTF-8).
std::optional<std::string> serializeReply(const nlohmann::json& value);

// Writes the reply and a newline to `out` through its stream buffer; writes nothing at all when
// the value cannot be serialised.
void jsonPrint(const nlohmann::json& value, std::FILE* out = stdout);

}  // namespace zentavo::mic
