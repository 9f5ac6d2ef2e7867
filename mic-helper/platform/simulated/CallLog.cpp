#include "CallLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "MachineFile.h"

namespace zentavo::sim {

CallLog::CallLog() {
    const char* path = std::getenv(CALL_LOG_VARIABLE);
    if (path && *path) fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

CallLog::~CallLog() {
    if (fd >= 0) ::close(fd);
}

void CallLog::append(const nlohmann::ordered_json& line) const {
    if (fd < 0) return;
    // Arguments from the command line may hold bytes that are not UTF-8; the log shows them replaced.
    writeWholly(fd, line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
}

}  // namespace zentavo::sim
