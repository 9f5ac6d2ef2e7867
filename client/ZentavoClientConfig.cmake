# find_package(ZentavoClient) gives Zentavo::client, the client library for host applications,
# and the helpers it drives as imported executables: Zentavo::ZentavoAecHelper and
# Zentavo::ZentavoMicHelper (their IMPORTED_LOCATION is the installed program).
include(CMakeFindDependencyMacro)
find_dependency(Threads)
include(${CMAKE_CURRENT_LIST_DIR}/ZentavoClientTargets.cmake)
