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

// The helper as `options` start it (its path, delay hint, tuning; `onStatistics` receives every
// statistics line, from the session's draining thread). A far-end signal shorter than the
// microphone signal is continued with silence; the last partial frame is padded with silence.
HostSessionResult runHostSession(client::FilterOptions options, const std::vector<float>& farEnd,
                                 const std::vector<float>& microphone);

}  // namespace zentavo::tools
