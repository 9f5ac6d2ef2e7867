#include "CallLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kit/WholeWrites.h"


namespace zentavo::platform {

CallLog::CallLog(const std::string& path) {
    if (path.empty()) return;
    // Opened without waiting (a FIFO with no reader would hold every command), and kept only when
    // it is a regular file: a log is a file, not a pipe or a device. Nothing is logged otherwise,
    // as when the file cannot be opened at all.
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
    struct stat status {};
    if (fd >= 0 && (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))) {
        ::close(fd);
        fd = -1;
    }
    if (fd < 0) return;
    // Writes block as to any file from here on.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
}

CallLog::~CallLog() {
    if (fd >= 0) ::close(fd);
}

void CallLog::append(const nlohmann::ordered_json& line) const {
    if (fd < 0) return;
    // Arguments from the command line may hold bytes that are not UTF-8; the log shows them replaced.
    writeWholly(fd, line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
}

}  // namespace zentavo::platform
