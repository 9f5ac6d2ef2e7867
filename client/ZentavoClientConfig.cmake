# find_package(ZentavoClient) gives Zentavo::client, the client library for host applications,
# and the helpers it drives as imported executables: Zentavo::ZentavoAecHelper and
# Zentavo::ZentavoMicHelper (their IMPORTED_LOCATION is the installed program).
include(CMakeFindDependencyMacro)
find_dependency(Threads)
include(${CMAKE_CURRENT_LIST_DIR}/ZentavoClientTargets.cmake)
# A host's program learns the helper folder of this installation, where it lies now
# (zentavo/client/PackageHelperFolder.h): a prefix installed anywhere is found without a word from
# the host, and nothing installed is rewritten for it.
set_property(TARGET Zentavo::client APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS
             "ZENTAVO_PACKAGE_HELPER_FOLDER=\"$<TARGET_FILE_DIR:Zentavo::ZentavoMicHelper>\"")
