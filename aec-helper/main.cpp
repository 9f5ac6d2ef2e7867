/*
 * Passes the arguments without the program name, the standard streams and an environment lookup to
 * runFilter and exits with its result.
 */
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <span>

#include "FilterProcess.h"
#include "zentavo/protocol/StandardStreams.h"

int main(int argc, char** argv) {
    zentavo::protocol::openClosedStandardStreams();
    // With argc 0 there is no program name to skip, so the span is empty.
    const std::span<const char* const> arguments(argv + (argc > 0 ? 1 : 0), argc > 0 ? argc - 1 : 0);
    return zentavo::aec::runFilter(arguments, STDIN_FILENO, STDOUT_FILENO, stderr,
                                   [](const char* name) { return std::getenv(name); });
}
