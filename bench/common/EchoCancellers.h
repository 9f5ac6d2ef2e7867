#pragma once
// The three echo cancellers the benchmarks compare, each run over a whole scene with the far-end
// frame of each 10 ms handed over before the near-end frame of the same 10 ms.

#include <string>
#include <vector>

#include "EchoScene.h"
#include "zentavo/client/EchoFilterSession.h"

namespace zentavo::bench {

struct CancellerRun {
    std::vector<float> cleaned;  // the microphone signal's whole frames
    std::string error;           // empty on success
};

// ZentavoAecHelper as a child process started with `options`, through the reference host's session.
CancellerRun runHelper(const client::FilterOptions& options, const tools::EchoScene& scene);

// The same library calls with the same configuration in this process (EchoCanceller).
CancellerRun runInProcess(const tools::EchoScene& scene);

struct SpeexSettings {
    double tailMs = 200.0;           // the echo path its adaptive filter can model
    bool noiseSuppression = false;   // the preprocessor's noise suppressor (its residual echo
                                     // suppressor is always on)
};

// speexdsp's echo canceller with 160-sample frames, followed by its preprocessor.
CancellerRun runSpeex(const tools::EchoScene& scene, const SpeexSettings& settings);

}  // namespace zentavo::bench
