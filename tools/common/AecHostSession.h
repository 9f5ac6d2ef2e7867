#pragma once
// Runs ZentavoAecHelper over whole signals the way the host application does, through the client
// library's filter session: one far-end frame, then the near-end frame of the same 10 ms, then
// that frame's cleaned output.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zentavo/client/EchoFilterSession.h"

namespace zentavo::tools {

struct HostSessionResult {
    std::vector<float> cleaned;  // same length as the microphone signal
    std::string error;           // empty on success
};

// `onStatistics` receives every statistics line of the helper, from the session's draining
// thread. A far-end signal shorter than the microphone signal is continued with silence; the
// last partial frame is padded with silence.
HostSessionResult runHostSession(const std::string& helperPath, const std::vector<float>& farEnd,
                                 const std::vector<float>& microphone, std::optional<int> delayMs,
                                 const std::function<void(const client::FilterStatistics&)>& onStatistics);

}  // namespace zentavo::tools
