#include "ToolCommandLine.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string_view>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace zentavo::tools {

namespace {

std::filesystem::path thisProgram(const char* argv0) {
    std::error_code error;
#if defined(__APPLE__)
    char path[4096];
    std::uint32_t size = sizeof path;
    if (_NSGetExecutablePath(path, &size) == 0) return std::filesystem::canonical(path, error);
#else
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) return self;
#endif
    return std::filesystem::path(argv0 ? argv0 : "");
}

}  // namespace

std::optional<int> answerHelpOrVersion(int argc, char** argv, const char* name, const char* usage) {
    if (argc != 2) return std::nullopt;
    const std::string_view option = argv[1];
    if (option == "--help") {
        std::fputs(usage, stdout);
        return 0;
    }
    if (option == "--version") {
        std::printf("%s %s\n", name, ZENTAVO_VERSION);
        return 0;
    }
    return std::nullopt;
}

std::string programBesideThisOne(const std::string& program, const char* argv0) {
    return (thisProgram(argv0).parent_path() / program).string();
}

}  // namespace zentavo::tools
