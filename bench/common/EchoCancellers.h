#pragma once
// The three echo cancellers the benchmarks compare, each run over a whole scene with the far-end
// frame of each 10 ms handed over before the near-end frame of the same 10 ms.

#include <string>
#include <vector>

#include "EchoScene.h"
#include "FilterTuning.h"
#include "zentavo/client/EchoFilterSession.h"

namespace zentavo::bench {

struct CancellerRun {
    std::vector<float> cleaned;  // the microphone signal's whole frames
    std::string error;           // empty on success
};

// ZentavoAecHelper as a child process started with `options`, through the reference host's session.
CancellerRun runHelper(const client::FilterOptions& options, const tools::EchoScene& scene);

// The same library calls with the same configuration in this process (EchoCanceller, with
// everything the helper adds for a tuning), so that long scenes need no pipes.
CancellerRun runInProcess(const tools::EchoScene& scene, const aec::FilterTuning& tuning = {});

// speexdsp's preprocessor applies its gains, the residual echo suppressor's among them, only
// while its denoiser is on: with the denoiser off the echo canceller's output passes untouched.
enum class SpeexPostFilter {
    None,                  // the echo canceller alone (denoiser off)
    ResidualEcho,          // denoiser on with its noise floor at 0 dB: residual echo is
                           // suppressed, noise passes
    ResidualEchoAndNoise,  // denoiser on at its default, -15 dB: noise is taken out as well
};

struct SpeexSettings {
    double tailMs = 200.0;  // the echo path its adaptive filter can model
    SpeexPostFilter postFilter = SpeexPostFilter::None;
};

// speexdsp's echo canceller with 160-sample frames, followed by its preprocessor.
CancellerRun runSpeex(const tools::EchoScene& scene, const SpeexSettings& settings);

}  // namespace zentavo::bench
