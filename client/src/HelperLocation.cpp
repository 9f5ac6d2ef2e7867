#include "zentavo/client/HelperLocation.h"

#include <unistd.h>
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include <filesystem>
#include <vector>

#include "HelperFolderSlot.h"
#include "HelperFolders.h"

namespace zentavo::client {

namespace {

// The folder installing put the helpers in, rewritten by the install (HelperFolderSlot.h).
// volatile: read at run time, never folded into the code by the compiler.
volatile const char HELPER_FOLDER_SLOT[HELPER_FOLDER_SLOT_BYTES] = "ZENTAVO-HELPER-FOLDER:" ZENTAVO_INSTALLED_HELPER_FOLDER;
static_assert(sizeof("ZENTAVO-HELPER-FOLDER:") - 1 == HELPER_FOLDER_MARKER.size());
static_assert(sizeof(ZENTAVO_INSTALLED_HELPER_FOLDER) + HELPER_FOLDER_MARKER.size() <= HELPER_FOLDER_SLOT_BYTES,
              "the configured helper folder does not fit its slot");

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

std::string installedHelperFolder() {
    std::string folder;
    // The last byte of the slot is always NUL (the install never writes it), so this ends.
    for (std::size_t i = HELPER_FOLDER_MARKER.size(); i < HELPER_FOLDER_SLOT_BYTES && HELPER_FOLDER_SLOT[i] != '\0'; ++i) {
        folder += HELPER_FOLDER_SLOT[i];
    }
    return folder;
}

std::string configuredHelperFolder() { return ZENTAVO_INSTALLED_HELPER_FOLDER; }

Result<std::string> findHelper(const std::string& name, const std::string& given) {
    if (!given.empty()) return given;
    std::vector<std::filesystem::path> places;
    if (const std::filesystem::path beside = runningProgramFolder(); !beside.empty()) places.push_back(beside);
    // A build without an installation (the Swift package's) has no helper folder: an empty one
    // would be the current directory, whatever it holds.
    if (!installedHelperFolder().empty()) places.emplace_back(installedHelperFolder());
    if (!configuredHelperFolder().empty() && configuredHelperFolder() != installedHelperFolder()) {
        places.emplace_back(configuredHelperFolder());
    }
    std::string looked;
    for (const std::filesystem::path& folder : places) {
        if (isExecutableFile(folder / name)) return (folder / name).string();
        looked += (looked.empty() ? "" : ", ") + folder.string();
    }
    return Error{Error::Kind::StartFailed,
                 name + " was found in none of " + looked + " (the running program's folder, then the installation's)", 0, {}};
}

}  // namespace zentavo::client
