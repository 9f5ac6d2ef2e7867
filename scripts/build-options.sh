# The CMake options of every build that the demo and the test command make (sourced by both):
# compiler warnings are errors. The demo's build/ and the test command's plain build are thus
# configured alike, so whichever of the two runs second finds build/ up to date.
BUILD_OPTIONS=(-DZENTAVO_WERROR=ON)
