#pragma once
// The installed helper folder as the library keeps it: a fixed-size slot that starts with a
// marker and holds the folder after it, NUL-padded to the slot's end. A static library cannot ask
// where it was installed, so installing rewrites the slot for the prefix installed to
// (client/install/RelocateHelperFolder.cpp, run by `cmake --install`), the way relocatable
// toolkits rewrite the prefix compiled into their libraries.

#include <cstddef>
#include <string_view>

namespace zentavo::client {

inline constexpr std::string_view HELPER_FOLDER_MARKER = "ZENTAVO-HELPER-FOLDER:";
inline constexpr std::size_t HELPER_FOLDER_SLOT_BYTES = 4096;

}  // namespace zentavo::client
