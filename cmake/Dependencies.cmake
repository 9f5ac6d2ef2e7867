# Every external library the project builds against, found once for all targets.
find_package(PkgConfig REQUIRED)

# The echo canceller: the 2.x series is the target; the 1.x series builds too. Where no
# CMAKE_PREFIX_PATH is given (a developer's `cmake --preset NAME`), the set-up's source build of it
# is found as scripts/build.sh finds it; a cross-build names its own prefix.
if(NOT CMAKE_PREFIX_PATH AND NOT CMAKE_CROSSCOMPILING)
  execute_process(COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/webrtc-audio-processing.sh --cached
                  OUTPUT_VARIABLE zentavo_cached_prefix OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE zentavo_cached_status ERROR_QUIET)
  if(zentavo_cached_status EQUAL 0 AND IS_DIRECTORY "${zentavo_cached_prefix}")
    list(APPEND CMAKE_PREFIX_PATH "${zentavo_cached_prefix}")
  endif()
endif()
pkg_check_modules(WEBRTC_APM IMPORTED_TARGET webrtc-audio-processing-2)
if(NOT WEBRTC_APM_FOUND)
  pkg_check_modules(WEBRTC_APM IMPORTED_TARGET webrtc-audio-processing-1)
endif()
if(NOT WEBRTC_APM_FOUND)
  message(FATAL_ERROR "webrtc-audio-processing (pkg-config webrtc-audio-processing-2 or -1) not found; run scripts/setup.sh")
endif()
message(STATUS "webrtc-audio-processing ${WEBRTC_APM_VERSION}")
# The filter's tunings need the echo canceller's configuration, which only the 2.x builds of
# scripts/webrtc-audio-processing.sh reach (libzentavo-aec3 beside the library).
set(ZENTAVO_HAVE_AEC3 OFF)
if(WEBRTC_APM_VERSION VERSION_GREATER_EQUAL 2)
  pkg_check_modules(ZENTAVO_AEC3 QUIET IMPORTED_TARGET zentavo-aec3)
  if(ZENTAVO_AEC3_FOUND)
    set(ZENTAVO_HAVE_AEC3 ON)
  endif()
endif()
if(ZENTAVO_HAVE_AEC3)
  message(STATUS "ZentavoAecHelper: tunings on (zentavo-aec3)")
else()
  message(STATUS "ZentavoAecHelper: tunings off (the default only): no zentavo-aec3 for webrtc-audio-processing ${WEBRTC_APM_VERSION}")
endif()

if(NOT ZENTAVO_FUZZ AND ZENTAVO_BUILD_TOOLS)
  pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET sndfile)
endif()
find_package(nlohmann_json 3.10 REQUIRED)
find_package(Threads REQUIRED)

# The device helper's PipeWire backend (Linux builds): AUTO uses libpipewire where it is
# installed, ON requires it, OFF leaves the simulated system alone.
set(ZENTAVO_PIPEWIRE AUTO CACHE STRING "Build the PipeWire backend of ZentavoMicHelper: AUTO, ON or OFF")
set_property(CACHE ZENTAVO_PIPEWIRE PROPERTY STRINGS AUTO ON OFF)
set(ZENTAVO_HAVE_PIPEWIRE OFF)
if(NOT APPLE AND NOT ZENTAVO_PIPEWIRE STREQUAL "OFF")
  if(ZENTAVO_PIPEWIRE STREQUAL "ON")
    pkg_check_modules(PIPEWIRE REQUIRED IMPORTED_TARGET libpipewire-0.3)
  else()
    pkg_check_modules(PIPEWIRE IMPORTED_TARGET libpipewire-0.3)
  endif()
  if(PIPEWIRE_FOUND)
    set(ZENTAVO_HAVE_PIPEWIRE ON)
    message(STATUS "ZentavoMicHelper: PipeWire backend with libpipewire ${PIPEWIRE_VERSION}")
  else()
    message(STATUS "ZentavoMicHelper: no libpipewire-0.3; the simulated audio system only")
  endif()
endif()
