# find_package(ZentavoClient) gives Zentavo::client, the client library for host applications.
include(CMakeFindDependencyMacro)
find_dependency(Threads)
include(${CMAKE_CURRENT_LIST_DIR}/ZentavoClientTargets.cmake)
