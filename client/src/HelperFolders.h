#pragma once
// The folders the library looks in for the helpers (HelperLocation.h), in order.

#include <filesystem>
#include <vector>

namespace zentavo::client {

std::vector<std::filesystem::path> helperFolders();

}  // namespace zentavo::client
