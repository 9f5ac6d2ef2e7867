/*
 * Words an exit status for messages, such as "exit status 3" or "signal 9".
 */
#include "zentavo/client/ExitStatus.h"

#include <cstring>

namespace zentavo::client {

std::string ExitStatus::describe() const {
    return exited ? "exit status " + std::to_string(code) : "signal " + std::to_string(signal);
}

}  // namespace zentavo::client
