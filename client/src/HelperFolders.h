#pragma once
// The folders the library looks in for the helpers (HelperLocation.h), beside the running program.

#include <string>

namespace zentavo::client {

// The folder this library's installation put the helpers in (in a build tree, the configured one).
std::string installedHelperFolder();
// The folder the build was configured to install the helpers in.
std::string configuredHelperFolder();

}  // namespace zentavo::client
