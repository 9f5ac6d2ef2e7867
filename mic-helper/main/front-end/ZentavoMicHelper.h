#pragma once
// The command front end of ZentavoMicHelper: one command per run, chosen by the first argument.

#include <string>
#include <vector>

#include "HelperSettings.h"
#include "zentavo/protocol/ExitCodes.h"

namespace zentavo::mic {

using Arguments = std::vector<std::string>;

using protocol::EXIT_FAILED;  // argument errors of the front end, and a capture that cannot start or go on
using protocol::EXIT_OK;

struct ZentavoMicHelper {
    // Chooses the audio system from `settings`, runs the command named by arguments[1] and
    // returns the process's exit status.
    static int main(const Arguments& arguments, const HelperSettings& settings);
};

// Dispatches on arguments[1]; answers an unknown command word with its error reply and 1.
int runCommand(const Arguments& arguments, const HelperSettings& settings);

// "create" and "set-input-default": check that the parameter (arguments[2]) is there.
int runCreateCommand(const Arguments& arguments);
int runSetInputCommand(const Arguments& arguments);

}  // namespace zentavo::mic
