# Every external library the project builds against, found once for all targets.
find_package(PkgConfig REQUIRED)

# The echo canceller: the 2.x series is the target; the 1.x series builds too.
pkg_check_modules(WEBRTC_APM IMPORTED_TARGET webrtc-audio-processing-2)
if(NOT WEBRTC_APM_FOUND)
  pkg_check_modules(WEBRTC_APM IMPORTED_TARGET webrtc-audio-processing-1)
endif()
if(NOT WEBRTC_APM_FOUND)
  message(FATAL_ERROR "webrtc-audio-processing (pkg-config webrtc-audio-processing-2 or -1) not found; run scripts/setup.sh")
endif()
message(STATUS "webrtc-audio-processing ${WEBRTC_APM_VERSION}")

if(NOT ZENTAVO_FUZZ)
  pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET sndfile)
endif()
find_package(nlohmann_json 3.10 REQUIRED)
find_package(Threads REQUIRED)
