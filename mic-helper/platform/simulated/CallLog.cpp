#include "CallLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "MachineFile.h"

namespace zentavo::sim {

void appendCallLog(const nlohmann::ordered_json& line) {
    const char* path = std::getenv(CALL_LOG_VARIABLE);
    if (!path || !*path) return;
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    // Arguments from the command line may hold bytes that are not UTF-8; the log shows them replaced.
    const std::string text = line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
    // One write per line, so lines of concurrent processes never interleave.
    [[maybe_unused]] const ssize_t written = ::write(fd, text.data(), text.size());
    ::close(fd);
}

}  // namespace zentavo::sim
