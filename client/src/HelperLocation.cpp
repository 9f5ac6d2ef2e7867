#include "zentavo/client/HelperLocation.h"

#include <dlfcn.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include <algorithm>
#include <filesystem>
#include <vector>

#include "HelperFolders.h"

// The library's own default for the package's helper folder: empty. A host whose build was given
// one by the package holds a definition of its own (PackageHelperFolder.h), which the program
// keeps in place of this one.
extern "C" __attribute__((weak)) const char zentavo_package_helper_folder[] = "";

namespace zentavo::client {

namespace {

// The folder of the running program's executable; empty when it cannot be told.
std::filesystem::path runningProgramFolder() {
    std::error_code error;
#if defined(__APPLE__)
    std::uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::vector<char> path(size + 1, '\0');
    if (_NSGetExecutablePath(path.data(), &size) != 0) return {};
    const std::filesystem::path program = std::filesystem::canonical(path.data(), error);
#else
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
#endif
    return error ? std::filesystem::path() : program.parent_path();
}

// The folder of the file this library's code was loaded from, when that is a shared library;
// empty for a static library (its code is the program's) or when it cannot be told.
std::filesystem::path sharedLibraryFolder() {
#if defined(ZENTAVO_CLIENT_SHARED)
    Dl_info info{};
    if (::dladdr(reinterpret_cast<const void*>(&runningProgramFolder), &info) == 0 || info.dli_fname == nullptr) return {};
    std::error_code error;
    const std::filesystem::path library = std::filesystem::canonical(info.dli_fname, error);
    return error ? std::filesystem::path() : library.parent_path();
#else
    return {};
#endif
}

// The package's folder as the program holds it. Read through a volatile pointer: the compiler sees
// this file's empty default, which the program's own definition may stand in for.
std::filesystem::path packageHelperFolder() {
    const char* const volatile folder = zentavo_package_helper_folder;
    return std::filesystem::path(folder);
}

bool isExecutableFile(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::vector<std::filesystem::path> helperFolders() {
    std::vector<std::filesystem::path> folders;
    const auto add = [&](const std::filesystem::path& folder) {
        if (folder.empty()) return;
        const std::filesystem::path normal = folder.lexically_normal();
        if (std::find(folders.begin(), folders.end(), normal) == folders.end()) folders.push_back(normal);
    };
    const std::filesystem::path program = runningProgramFolder();
    add(program);
    // A build without an installation layout (the Swift package's) has these empty: no folder
    // is made of them, as an empty folder would be the current directory.
    const std::filesystem::path fromLibrary(ZENTAVO_HELPERS_FROM_LIBRARY), fromPrograms(ZENTAVO_HELPERS_FROM_PROGRAMS);
    if (const std::filesystem::path library = sharedLibraryFolder(); !library.empty() && !fromLibrary.empty()) {
        add(library / fromLibrary);
    }
    if (!program.empty() && !fromPrograms.empty()) add(program / fromPrograms);
    add(packageHelperFolder());
    add(std::filesystem::path(ZENTAVO_INSTALLED_HELPER_FOLDER));
    return folders;
}

Result<std::string> findHelper(const std::string& name, const std::string& given) {
    if (!given.empty()) return given;
    std::string looked;
    for (const std::filesystem::path& folder : helperFolders()) {
        if (isExecutableFile(folder / name)) return (folder / name).string();
        looked += (looked.empty() ? "" : ", ") + folder.string();
    }
    return Error{Error::Kind::StartFailed,
                 name + " was found in none of " + looked +
                     " (beside the running program, then where an installation puts it, then the package's and the "
                     "build's folder)",
                 0,
                 {}};
}

}  // namespace zentavo::client
