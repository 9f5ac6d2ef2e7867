#pragma once
// Runs ZentavoAecHelper over whole signals the way the host application does: one far-end
// packet, then the near-end packet of the same 10 ms, then that packet's cleaned output.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ChildProcess.h"

namespace zentavo::tools {

struct HostSessionResult {
    std::vector<float> cleaned;  // same length as the microphone signal
    std::string error;           // empty on success
    ExitStatus status;
};

// `onHelperLine` receives every standard-error line of the helper after "started" (the
// statistics lines), from a second thread. Ignores SIGPIPE in this process, so that a helper that
// stops early is reported as an error instead of ending the host. A far-end signal shorter than the microphone signal
// is continued with silence; the last partial frame is padded with silence.
HostSessionResult runHostSession(const std::string& helperPath, const std::vector<float>& farEnd,
                                 const std::vector<float>& microphone, std::optional<int> delayMs,
                                 const std::function<void(const std::string&)>& onHelperLine);

}  // namespace zentavo::tools
