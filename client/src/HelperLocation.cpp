#include "zentavo/client/HelperLocation.h"

#include <unistd.h>
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include <filesystem>
#include <vector>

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

bool isExecutableFile(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string installedHelperFolder() { return ZENTAVO_INSTALLED_HELPER_FOLDER; }

std::optional<std::string> findHelper(const std::string& name, const std::string& given, std::string& error) {
    if (!given.empty()) return given;
    std::vector<std::filesystem::path> places;
    if (const std::filesystem::path beside = runningProgramFolder(); !beside.empty()) places.push_back(beside);
    places.emplace_back(installedHelperFolder());
    for (const std::filesystem::path& folder : places) {
        if (isExecutableFile(folder / name)) return (folder / name).string();
    }
    error = name + " was found neither beside this program nor in " + installedHelperFolder();
    return std::nullopt;
}

}  // namespace zentavo::client
