#include "ProcessExit.h"

#include <unistd.h>

#if defined(__linux__)
#include <sys/syscall.h>
#endif

namespace zentavo::mic {

void endProcessNow(int status) {
#if defined(__linux__)
    // Made directly: sanitizer runtimes wrap _exit with a flush of every stream, which would wait
    // for a stream lock that the capture queue holds.
    ::syscall(SYS_exit_group, status);
#endif
    ::_exit(status);
}

}  // namespace zentavo::mic
