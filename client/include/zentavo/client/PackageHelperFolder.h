/* The helper folder that the package a host's build found gives it. find_package(ZentavoClient)
 * and pkg-config's zentavo-client and zentavo-client-c define ZENTAVO_PACKAGE_HELPER_FOLDER as
 * the helper folder of the installation where it lies when the host is built, so it is right for
 * a prefix installed anywhere. The library looks there when the helpers are in none of the
 * places it finds by itself (zentavo/client/HelperLocation.h). The definition is weak: every
 * translation unit that includes this may hold it, the program keeps one, and it stands before
 * the library's own empty default. */
#ifndef ZENTAVO_CLIENT_PACKAGE_HELPER_FOLDER_H
#define ZENTAVO_CLIENT_PACKAGE_HELPER_FOLDER_H

#if defined(ZENTAVO_PACKAGE_HELPER_FOLDER)
#ifdef __cplusplus
extern "C" __attribute__((weak)) const char zentavo_package_helper_folder[] = ZENTAVO_PACKAGE_HELPER_FOLDER;
#else
__attribute__((weak)) const char zentavo_package_helper_folder[] = ZENTAVO_PACKAGE_HELPER_FOLDER;
#endif
#endif

#endif
