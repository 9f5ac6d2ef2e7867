/*
 * Answers the informational options before a tool reads its own, parses bounded counts with
 * strtol, and looks helpers up through the client library.
 */
#include "ToolCommandLine.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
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

bool parseCount(const char* text, int lowest, int highest, int& value) {
    // strtol would skip leading spaces and accept a sign, so the first character must be a digit;
    // this also turns away empty text.
    if (text == nullptr || *text < '0' || *text > '9') return false;
    char* end = nullptr;
    errno = 0;
    const long parsed = std::strtol(text, &end, 10);
    // errno catches a number too big for long. The caller's value stays untouched on failure.
    if (errno != 0 || *end != '\0' || parsed < lowest || parsed > highest) return false;
    value = static_cast<int>(parsed);
    return true;
}

std::string helperProgram(const std::string& program) {
    return client::findHelper(program, "").value_or(program);
}

}  // namespace zentavo::tools
