/*
 * Writes a problem to standard error as one line, assembled first so that it goes out in a single
 * call; ProblemLineOnce passes on only its first.
 */
#include "ProblemLine.h"

#include <cstdio>

namespace zentavo::platform {

void writeProblemLine(std::string_view prefix, std::string_view problem) {
    std::string line;
    line.reserve(prefix.size() + problem.size() + 1);
    line.append(prefix).append(problem).push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void ProblemLineOnce::write(std::string_view problem) {
    if (written) return;
    written = true;
    writeProblemLine(prefix, problem);
}

}  // namespace zentavo::platform
