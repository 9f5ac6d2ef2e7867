#include "CallLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kit/ProblemLine.h"
#include "kit/WholeWrites.h"

namespace zentavo::platform {

namespace {

constexpr int LOG_FLAGS = O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK;

// Whether the open `fd` is the file at `path`, checked after opening so that no other name of it
// (a link, a hard link, a path with "..") passes.
bool isFileAt(int fd, const std::string& path) {
    struct stat opened {}, there {};
    return !path.empty() && ::fstat(fd, &opened) == 0 && ::stat(path.c_str(), &there) == 0 &&
           opened.st_dev == there.st_dev && opened.st_ino == there.st_ino;
}

}  // namespace

CallLog::CallLog(const std::string& path, const std::string& machineFile) {
    if (path.empty()) return;
    // Opened without waiting (a FIFO with no reader would hold every command), and kept only when
    // it is a regular file: a log is a file, not a pipe or a device. Nothing is logged otherwise,
    // as when the file cannot be opened at all. A log made here is removed again if it is refused.
    bool made = false;
    fd = ::open(path.c_str(), LOG_FLAGS);
    if (fd < 0 && errno == ENOENT) {
        fd = ::open(path.c_str(), LOG_FLAGS | O_CREAT | O_EXCL, 0644);
        made = fd >= 0;
    }
    struct stat status {};
    if (fd >= 0 && (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))) {
        ::close(fd);
        fd = -1;
    }
    if (fd >= 0 && isFileAt(fd, machineFile)) {
        ::close(fd);
        fd = -1;
        if (made) ::unlink(path.c_str());
        writeProblemLine("zentavo call log: ", path + " is the machine file " + machineFile + "; nothing is logged");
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
