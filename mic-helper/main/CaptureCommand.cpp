#include "CaptureCommand.h"

#include <cstdio>

namespace zentavo::mic {

int runCaptureCommand(const Arguments&) {
    std::fputs("error: capture-incoming is not available yet\n", stderr);
    return 1;
}

}  // namespace zentavo::mic
