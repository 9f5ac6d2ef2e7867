#pragma once
// Where the helper programs are, when a host does not say: beside the running program (an
// application bundle's Contents/MacOS, say, or a tool's bin folder), else in the folder this
// library's installation put them in (PREFIX/libexec/zentavo of the prefix it was installed to,
// `cmake --install --prefix DIR` included), else in the folder the build was configured for.

#include <optional>
#include <string>

#include "zentavo/client/Result.h"

namespace zentavo::client {

inline constexpr char AEC_HELPER_NAME[] = "ZentavoAecHelper";
inline constexpr char MIC_HELPER_NAME[] = "ZentavoMicHelper";

// `given` when it is not empty; otherwise the first executable file named `name` in the places
// above. When there is none, a StartFailed error naming every folder looked in.
Result<std::string> findHelper(const std::string& name, const std::string& given);

}  // namespace zentavo::client
