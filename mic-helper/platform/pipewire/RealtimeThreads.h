#pragma once
// Realtime data threads for the helper's PipeWire clients. A context made with
// realtimeClientProperties() loads libpipewire-module-rt, which raises the context's data thread
// as the context starts it (directly where the process may, else through RTKit) and otherwise
// leaves it as it was. That data thread is the only one the helper's connection may make realtime,
// so aThreadRunsRealtime(getpid()) tells whether a capture's processing will keep up with short
// cycles on a loaded machine. Both are called from the main thread, never from the data thread.

#include <sys/types.h>

struct pw_properties;

namespace zentavo::pipewire {

// The properties for pw_context_new that name the realtime client configuration, as pw-record
// and pw-play use, where the library still has one of its own; null (the plain configuration,
// which loads module-rt itself) from PipeWire 1.3.81 on.
pw_properties* realtimeClientProperties();

// Whether one of `process`'s threads runs with a realtime scheduling policy.
bool aThreadRunsRealtime(pid_t process);

}  // namespace zentavo::pipewire
