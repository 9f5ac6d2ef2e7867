#include "CallLog.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace zentavo::platform {

CallLog::CallLog() {
    const char* path = std::getenv(CALL_LOG_VARIABLE);
    if (!path || !*path) return;
    // Opened without waiting (a FIFO with no reader would hold every command), and kept only when
    // it is a regular file: a log is a file, not a pipe or a device. Nothing is logged otherwise,
    // as when the file cannot be opened at all.
    fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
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

int writeWholly(int fd, const std::string& text) {
    // Held back while writing: past a file-size limit the write then fails with EFBIG, and the
    // signal it raised is taken off this thread instead of ending the process.
    sigset_t fileSize, previous;
    sigemptyset(&fileSize);
    sigaddset(&fileSize, SIGXFSZ);
    ::pthread_sigmask(SIG_BLOCK, &fileSize, &previous);
    int error = 0;
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            error = wrote < 0 ? errno : EIO;
            break;
        }
        done += static_cast<std::size_t>(wrote);
    }
    sigset_t pending;
    if (::sigpending(&pending) == 0 && sigismember(&pending, SIGXFSZ) == 1) {
        int taken = 0;
        ::sigwait(&fileSize, &taken);
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return error;
}

}  // namespace zentavo::platform
