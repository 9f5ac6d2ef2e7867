#include "MachineFile.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>

#include "CallLog.h"
#include "DemoMachine.h"
#include "zentavo/protocol/JsonNesting.h"

namespace zentavo::sim {

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds LOCK_RETRY_INTERVAL{10};

std::string homeDirectory() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
    return "/";
}

std::string failure(const char* what, int error) { return std::string(what) + ": " + std::strerror(error); }

std::int64_t nanoseconds(const timespec& time) { return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec; }

FileVersion versionOf(const struct stat& status) {
#if defined(__APPLE__)
    return {status.st_dev, status.st_ino, status.st_size, nanoseconds(status.st_mtimespec), nanoseconds(status.st_ctimespec)};
#else
    return {status.st_dev, status.st_ino, status.st_size, nanoseconds(status.st_mtim), nanoseconds(status.st_ctim)};
#endif
}

// Reads the whole file, refusing one larger than any machine (a sparse or endless file included).
std::string readBounded(int fd, std::string& content) {
    content.clear();
    char chunk[65536];
    for (off_t offset = 0;;) {
        const ssize_t got = ::pread(fd, chunk, sizeof chunk, offset);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return failure("cannot be read", errno);
        if (got == 0) return {};
        content.append(chunk, static_cast<std::size_t>(got));
        offset += got;
        if (content.size() > MAX_MACHINE_FILE_BYTES) {
            return "is larger than " + std::to_string(MAX_MACHINE_FILE_BYTES) + " bytes, more than any machine";
        }
    }
}

std::string parseMachine(const std::string& content, MachineDocument& document) {
    // The JSON reader stops at a NUL byte, so whatever follows one would pass unread.
    if (content.find('\0') != std::string::npos) return "holds a NUL byte, which no JSON text does";
    if (protocol::jsonNestingDepth(content, MAX_MACHINE_NESTING) > MAX_MACHINE_NESTING) {
        return "nests deeper than " + std::to_string(MAX_MACHINE_NESTING) + " levels, more than any machine";
    }
    document.json = json::parse(content, nullptr, false);
    if (document.json.is_discarded()) return "is not valid JSON";
    return readMachine(document.json, document.machine);
}

// Temporary files are made beside the file with this name and six characters after it.
std::string temporaryPrefix(const std::string& path) {
    const std::filesystem::path target(path);
    return "." + target.filename().string() + ".";
}

// The first machine at the default location is written before there is a file to lock, so its
// temporary file has a name of its own, which the cleanup below leaves to its writer for a while.
constexpr char NEW_FILE_TAG[] = "new-";
constexpr std::chrono::seconds NEW_FILE_GRACE{60};

// Removes the temporary files that writers killed before their rename left beside the file. Only
// a holder of the lock writes one, so under the lock every one of them is stale; a first
// machine's, written without the lock, only once it is older than any writer takes.
void removeStaleTemporaries(const std::string& path) {
    const std::filesystem::path target(path);
    const std::string prefix = temporaryPrefix(path);
    const std::string newPrefix = prefix + NEW_FILE_TAG;
    std::error_code error;
    std::filesystem::directory_iterator entries(target.parent_path().empty() ? "." : target.parent_path(), error);
    if (error) return;
    for (const std::filesystem::directory_entry& entry : entries) {
        const std::string name = entry.path().filename().string();
        if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0) {
            std::filesystem::remove(entry.path(), error);
        } else if (name.size() == newPrefix.size() + 6 && name.compare(0, newPrefix.size(), newPrefix) == 0) {
            const auto written = std::filesystem::last_write_time(entry.path(), error);
            if (!error && std::filesystem::file_time_type::clock::now() - written > NEW_FILE_GRACE) {
                std::filesystem::remove(entry.path(), error);
            }
        }
    }
}

// Where a change is written: the file the path names, through any symbolic links, so that a
// link stays a link and its target gets the new machine.
std::string writtenPath(const std::string& path) {
    std::error_code error;
    if (!std::filesystem::is_symlink(path, error)) return path;
    const std::filesystem::path target = std::filesystem::canonical(path, error);
    return error ? path : target.string();
}

// Writes `text` to a new file beside `path` and renames it over `path` (or, with `onlyIfAbsent`,
// links it there unless a file has appeared meanwhile). The new file takes `mode`; `written` is
// left open on it, so that its version is known even if another process replaces it at once.
std::string replaceFile(const std::string& path, const std::string& text, mode_t mode, bool onlyIfAbsent,
                        FileHandle& written) {
    const std::filesystem::path target(path);
    std::string temporary =
        (target.parent_path() / (temporaryPrefix(path) + (onlyIfAbsent ? NEW_FILE_TAG : "") + "XXXXXX")).string();
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) return failure("cannot be written", errno);
    written = FileHandle(fd);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    int error = ::fchmod(fd, mode) == 0 ? 0 : errno;
    if (error == 0) error = platform::writeWholly(fd, text);
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (error == 0) {
        if (onlyIfAbsent) {
            // Whoever links first wins; a machine that appeared meanwhile is kept.
            if (::link(temporary.c_str(), path.c_str()) != 0 && errno != EEXIST) error = errno;
            ::unlink(temporary.c_str());
        } else if (::rename(temporary.c_str(), path.c_str()) != 0) {
            error = errno;
        }
    }
    if (error != 0) {
        ::unlink(temporary.c_str());
        return failure("cannot be written", error);
    }
    return {};
}

// Opens the file at the path and locks it, waiting at most `lockWait`, until the file locked is the
// one still at the path. At the default location a missing file is first given the demo machine.
std::string openLocked(const MachinePath& where, FileHandle& handle, bool& writable,
                       std::chrono::milliseconds lockWait = LOCK_WAIT) {
    const auto deadline = Clock::now() + lockWait;
    for (;;) {
        int fd = ::open(where.path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
        writable = fd >= 0;
        if (fd < 0 && (errno == EACCES || errno == EROFS)) fd = ::open(where.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0 && errno == ENOENT && where.isDefault) {
            std::error_code ignored;
            std::filesystem::create_directories(std::filesystem::path(where.path).parent_path(), ignored);
            FileHandle demo;
            if (std::string problem = replaceFile(where.path, serialise(demoMachine()), 0644, true, demo); !problem.empty()) {
                return problem;
            }
            continue;
        }
        if (fd < 0) return failure("cannot be opened", errno);
        handle = FileHandle(fd);

        while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EINTR) continue;
            if (errno != EWOULDBLOCK) return failure("cannot be locked", errno);
            if (Clock::now() >= deadline) {
                return "is locked by another process that has not let go of it within " +
                       std::to_string(lockWait.count()) + " ms";
            }
            std::this_thread::sleep_for(LOCK_RETRY_INTERVAL);
        }
        struct stat locked {}, current {};
        if (::fstat(fd, &locked) != 0) return failure("cannot be read", errno);
        if (::stat(where.path.c_str(), &current) == 0 && current.st_dev == locked.st_dev && current.st_ino == locked.st_ino) {
            return {};
        }
        // Replaced while this process waited: the lock belongs to a file nobody reads any more.
    }
}

// Reads the locked file into `document`; an empty file at the default location is the demo machine.
std::string readLocked(const MachinePath& where, int fd, MachineDocument& document, bool& isNew) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return failure("cannot be read", errno);
    document.version = versionOf(status);
    if (S_ISREG(status.st_mode) && static_cast<std::uint64_t>(status.st_size) > MAX_MACHINE_FILE_BYTES) {
        return "is larger than " + std::to_string(MAX_MACHINE_FILE_BYTES) + " bytes, more than any machine";
    }
    std::string content;
    if (std::string problem = readBounded(fd, content); !problem.empty()) return problem;
    isNew = content.empty() && where.isDefault;
    if (isNew) content = serialise(demoMachine());
    return parseMachine(content, document);
}

// Lets go of the lock on `handle` and keeps it open in `document` as the file of its version.
std::string keep(FileHandle& handle, MachineDocument& document) {
    struct stat status {};
    if (::fstat(handle.get(), &status) != 0) return failure("cannot be read", errno);
    document.version = versionOf(status);
    ::flock(handle.get(), LOCK_UN);
    document.file = std::make_shared<FileHandle>(std::move(handle));
    return {};
}

}  // namespace

FileHandle::FileHandle(FileHandle&& other) noexcept : fd(std::exchange(other.fd, -1)) {}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    std::swap(fd, other.fd);
    return *this;
}

FileHandle::~FileHandle() {
    if (fd >= 0) ::close(fd);
}

MachinePath resolveMachinePath() {
    if (const char* named = std::getenv(MACHINE_PATH_VARIABLE); named && *named) return {named, false};
    std::string stateHome;
    // XDG base directories must be absolute; a relative value is ignored as the standard says.
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && xdg[0] == '/') {
        stateHome = xdg;
    } else {
        stateHome = homeDirectory() + "/.local/state";
    }
    return {stateHome + "/zentavo/audio-sim.json", true};
}

std::optional<FileVersion> versionAt(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    return versionOf(status);
}

std::string serialise(const json& machine) { return machine.dump(-1, ' ', false, json::error_handler_t::replace) + "\n"; }

std::string createMachineFile(const std::string& path, const json& machine) {
    struct stat existing {};
    if (::lstat(path.c_str(), &existing) == 0) return "exists already";
    FileHandle written;
    if (std::string problem = replaceFile(path, serialise(machine), 0644, true, written); !problem.empty()) return problem;
    // Linking loses a race quietly to a file that appeared meanwhile: that one is not ours.
    struct stat ours {}, there {};
    if (::fstat(written.get(), &ours) != 0 || ::stat(path.c_str(), &there) != 0 || ours.st_ino != there.st_ino ||
        ours.st_dev != there.st_dev) {
        return "exists already";
    }
    return {};
}

std::string loadMachine(const MachinePath& where, MachineDocument& document, std::chrono::milliseconds lockWait) {
    auto handle = std::make_shared<FileHandle>();
    bool writable = false;
    if (std::string problem = openLocked(where, *handle, writable, lockWait); !problem.empty()) return problem;
    bool isNew = false;
    if (std::string problem = readLocked(where, handle->get(), document, isNew); !problem.empty()) return problem;
    if (isNew && writable) {
        // An empty file at the default location: the demo machine takes its place.
        FileHandle written;
        if (std::string problem = replaceFile(writtenPath(where.path), serialise(document.json), 0644, false, written);
            !problem.empty()) {
            return problem;
        }
        *handle = std::move(written);
    }
    return keep(*handle, document);
}

ChangeOutcome changeMachine(const MachinePath& where, MachineDocument& document,
                            const std::function<bool(MachineDocument&)>& change, std::string& problem) {
    FileHandle handle;
    bool writable = false;
    if (problem = openLocked(where, handle, writable); !problem.empty()) return ChangeOutcome::Failed;
    bool isNew = false;
    if (problem = readLocked(where, handle.get(), document, isNew); !problem.empty()) return ChangeOutcome::Failed;
    if (!change(document) && !isNew) {
        problem = keep(handle, document);
        return problem.empty() ? ChangeOutcome::Done : ChangeOutcome::Failed;
    }
    if (!writable) {
        problem = "cannot be written: the file is read-only";
        return ChangeOutcome::Failed;
    }
    // Written only if it reads back as a machine: a change that outgrows the limits would
    // otherwise leave a file that no later command can use.
    const std::string text = serialise(document.json);
    MachineDocument check;
    if (text.size() > MAX_MACHINE_FILE_BYTES || !parseMachine(text, check).empty()) {
        if (problem = readLocked(where, handle.get(), document, isNew); !problem.empty()) return ChangeOutcome::Failed;
        problem = keep(handle, document);
        return problem.empty() ? ChangeOutcome::Refused : ChangeOutcome::Failed;
    }
    struct stat status {};
    const mode_t mode = ::fstat(handle.get(), &status) == 0 ? (status.st_mode & 07777) : 0644;
    const std::string target = writtenPath(where.path);
    removeStaleTemporaries(target);
    FileHandle written;
    if (problem = replaceFile(target, text, mode, false, written); !problem.empty()) return ChangeOutcome::Failed;
    document.machine = std::move(check.machine);
    problem = keep(written, document);
    return problem.empty() ? ChangeOutcome::Done : ChangeOutcome::Failed;
}

}  // namespace zentavo::sim
