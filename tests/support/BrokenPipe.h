#pragma once
// Tests that write to helpers which may have stopped reading get EPIPE instead of being ended by
// SIGPIPE: the whole test process ignores it.

#include <signal.h>

namespace zentavo::testing {

inline void ignoreBrokenPipeSignal() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace zentavo::testing
