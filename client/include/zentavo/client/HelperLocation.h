#pragma once
// Where the helper programs are, when a host does not say: beside the running program (an
// application bundle's Contents/MacOS, say, or a tool's bin folder), else in the folder this
// library's installation put them in (libexec/zentavo).

#include <optional>
#include <string>

namespace zentavo::client {

inline constexpr char AEC_HELPER_NAME[] = "ZentavoAecHelper";
inline constexpr char MIC_HELPER_NAME[] = "ZentavoMicHelper";

// `given` when it is not empty; otherwise the first executable file named `name` beside the
// running program or in the installation's helper folder. Absent, with `error` saying where it
// was looked for, when there is none.
std::optional<std::string> findHelper(const std::string& name, const std::string& given, std::string& error);

// The folder the installation puts the helpers in.
std::string installedHelperFolder();

}  // namespace zentavo::client
