#pragma once
// Whether one of a process's threads runs with a realtime scheduling policy. The only thread the
// helper's PipeWire connection may make realtime is its data thread (client-rt.conf loads
// libpipewire-module-rt, which raises it as the context starts it: directly where the process may,
// else through RTKit, and otherwise leaves it as it was), so for the helper's own process this
// tells whether the capture's processing will keep up with short cycles on a loaded machine.
// Read from the main thread, never from the data thread.

#include <sys/types.h>

namespace zentavo::pipewire {

bool aThreadRunsRealtime(pid_t process);

}  // namespace zentavo::pipewire
