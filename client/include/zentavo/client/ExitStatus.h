#pragma once
// How a helper process ended: by exit() with a status, or by a signal.

#include <string>

namespace zentavo::client {

struct ExitStatus {
    bool exited = false;  // ended by exit(); otherwise ended by `signal`
    int code = -1;
    int signal = 0;

    bool operator==(const ExitStatus&) const = default;
    static ExitStatus withCode(int code) { return {true, code, 0}; }
    static ExitStatus bySignal(int signal) { return {false, -1, signal}; }
    std::string describe() const;
};

}  // namespace zentavo::client
