#pragma once
// The three echo cancellers the benchmarks compare, each run over a whole scene with the far-end
// frame of each 10 ms handed over before the near-end frame of the same 10 ms.

#include <string>
#include <vector>

#include "EchoScene.h"

namespace zentavo::bench {

struct CancellerRun {
    std::vector<float> cleaned;  // the microphone signal's whole frames
    std::string error;           // empty on success
};

// ZentavoAecHelper as a child process, through the reference host's session.
CancellerRun runHelper(const std::string& helperPath, const tools::EchoScene& scene);

// The same library calls with the same configuration in this process (EchoCanceller).
CancellerRun runInProcess(const tools::EchoScene& scene);

// speexdsp's echo canceller: 160-sample frames, a 200 ms tail, and its preprocessor with echo
// suppression on (its other settings at their defaults).
CancellerRun runSpeex(const tools::EchoScene& scene);

}  // namespace zentavo::bench
