#pragma once
// Where the build put the programs under test (set by tests/CMakeLists.txt).

namespace zentavo::testing {

inline constexpr const char* AEC_HELPER = ZENTAVO_AEC_HELPER_PATH;
inline constexpr const char* MIC_HELPER = ZENTAVO_MIC_HELPER_PATH;

}  // namespace zentavo::testing
