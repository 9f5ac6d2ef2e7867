#pragma once
// Where the helper programs are, when a host does not say. In this order:
//  1. beside the running program (an application bundle's Contents/MacOS, say);
//  2. where an installation puts them relative to this library, when it is a shared library
//     (LIBDIR/../libexec/zentavo of the prefix it lies in now);
//  3. where an installation puts them relative to the running program (BINDIR/../libexec/zentavo),
//     for a host installed in the same prefix;
//  4. the folder the package the host's build found gave it (PackageHelperFolder.h);
//  5. the folder this library's build was configured to install them in.
// Nothing of an installation is rewritten for its prefix: a prefix that is moved still has its
// helpers in the places of 2 and 3.

#include <optional>
#include <string>

#include "zentavo/client/PackageHelperFolder.h"
#include "zentavo/client/Result.h"

namespace zentavo::client {

inline constexpr char AEC_HELPER_NAME[] = "ZentavoAecHelper";
inline constexpr char MIC_HELPER_NAME[] = "ZentavoMicHelper";

// `given` when it is not empty; otherwise the first executable file named `name` in the places
// above. When there is none, a StartFailed error naming every folder looked in, in order.
Result<std::string> findHelper(const std::string& name, const std::string& given);

}  // namespace zentavo::client
