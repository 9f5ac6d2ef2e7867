#include "ToolCommandLine.h"

#include <cstdio>
#include <string_view>

#include "zentavo/client/HelperLocation.h"

namespace zentavo::tools {


std::optional<int> answerHelpOrVersion(int argc, char** argv, const char* name, const char* usage) {
    if (argc != 2) return std::nullopt;
    const std::string_view option = argv[1];
    if (option == "--help" || option == "-h") {
        std::fputs(usage, stdout);
        return 0;
    }
    if (option == "--version") {
        std::printf("%s %s\n", name, ZENTAVO_VERSION);
        return 0;
    }
    return std::nullopt;
}

std::string helperProgram(const std::string& program) {
    std::string unused;
    return client::findHelper(program, "", unused).value_or(program);
}

}  // namespace zentavo::tools
