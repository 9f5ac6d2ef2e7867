#pragma once

namespace zentavo::mic {

// Ends the process at once with `status`, touching no stream. Safe in a signal handler and on any
// thread: the capture queue may be blocked inside a write to standard output holding that
// stream's lock, and every block it has written is already flushed.
[[noreturn]] void endProcessNow(int status);

}  // namespace zentavo::mic
