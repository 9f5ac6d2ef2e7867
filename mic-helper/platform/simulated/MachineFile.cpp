#include "MachineFile.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>

#include "kit/WholeWrites.h"
#include "DemoMachine.h"
#include "zentavo/protocol/JsonNesting.h"

namespace zentavo::sim {

namespace {

using json = nlohmann::json;
using platform::Done;
using platform::Outcome;
using platform::Problem;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds LOCK_RETRY_INTERVAL{10};

std::string homeDirectory(const std::string& home) {
    if (!home.empty()) return home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
    return "/";
}

Problem failure(const char* what, int error) { return {std::string(what) + ": " + std::strerror(error)}; }

std::int64_t nanoseconds(const timespec& time) { return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec; }

FileVersion versionOf(const struct stat& status) {
#if defined(__APPLE__)
    return {status.st_dev, status.st_ino, status.st_size, nanoseconds(status.st_mtimespec), nanoseconds(status.st_ctimespec)};
#else
    return {status.st_dev, status.st_ino, status.st_size, nanoseconds(status.st_mtim), nanoseconds(status.st_ctim)};
#endif
}

// Reads the whole file, refusing one larger than any machine (a sparse or endless file included).
Outcome<std::string> readBounded(int fd) {
    std::string content;
    char chunk[65536];
    for (off_t offset = 0;;) {
        const ssize_t got = ::pread(fd, chunk, sizeof chunk, offset);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return failure("cannot be read", errno);
        if (got == 0) return content;
        content.append(chunk, static_cast<std::size_t>(got));
        offset += got;
        if (content.size() > MAX_MACHINE_FILE_BYTES) {
            return Problem{"is larger than " + std::to_string(MAX_MACHINE_FILE_BYTES) + " bytes, more than any machine"};
        }
    }
}

Outcome<> parseMachine(const std::string& content, MachineDocument& document) {
    // The JSON reader stops at a NUL byte, so whatever follows one would pass unread.
    if (content.find('\0') != std::string::npos) return Problem{"holds a NUL byte, which no JSON text does"};
    if (protocol::jsonNestingDepth(content, MAX_MACHINE_NESTING) > MAX_MACHINE_NESTING) {
        return Problem{"nests deeper than " + std::to_string(MAX_MACHINE_NESTING) + " levels, more than any machine"};
    }
    document.json = json::parse(content, nullptr, false);
    if (document.json.is_discarded()) return Problem{"is not valid JSON"};
    Outcome<Machine> machine = readMachine(document.json);
    if (!machine) return machine.failure();
    document.machine = std::move(*machine);
    return Done{};
}

// Temporary files are made beside the file with this name and six characters after it.
std::string temporaryPrefix(const std::string& path) {
    const std::filesystem::path target(path);
    std::string prefix = target.filename().string();
    prefix.insert(0, 1, '.');
    return prefix += '.';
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
// links it there unless a file has appeared meanwhile). The new file takes `mode`; the handle
// stays open on it, so that its version is known even if another process replaces it at once.
Outcome<FileHandle> replaceFile(const std::string& path, const std::string& text, mode_t mode, bool onlyIfAbsent) {
    const std::filesystem::path target(path);
    std::string temporary =
        (target.parent_path() / (temporaryPrefix(path) + (onlyIfAbsent ? NEW_FILE_TAG : "") + "XXXXXX")).string();
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) return failure("cannot be written", errno);
    FileHandle written(fd);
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
    return written;
}

// The file at the path, locked, and whether this process may write it.
struct LockedFile {
    FileHandle handle;
    bool writable = false;
};

// Opens the file at the path and locks it, waiting at most `lockWait`, until the file locked is the
// one still at the path. At the default location a missing file is first given the demo machine.
Outcome<LockedFile> openLocked(const MachinePath& where, std::chrono::milliseconds lockWait = LOCK_WAIT) {
    const auto deadline = Clock::now() + lockWait;
    for (;;) {
        // A file that cannot be written (read-only, on a read-only mount, immutable, or whatever
        // else refuses writing) is still read; only a change then fails.
        int fd = ::open(where.path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
        const bool writable = fd >= 0;
        if (fd < 0 && errno != ENOENT) fd = ::open(where.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0 && errno == ENOENT && where.isDefault) {
            std::error_code ignored;
            std::filesystem::create_directories(std::filesystem::path(where.path).parent_path(), ignored);
            if (Outcome<FileHandle> demo = replaceFile(where.path, serialise(demoMachine()), 0644, true); !demo) {
                return demo.failure();
            }
            continue;
        }
        if (fd < 0) return failure("cannot be opened", errno);
        LockedFile locked{FileHandle(fd), writable};

        while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EINTR) continue;
            if (errno != EWOULDBLOCK) return failure("cannot be locked", errno);
            if (Clock::now() >= deadline) {
                return Problem{"is locked by another process that has not let go of it within " +
                               std::to_string(lockWait.count()) + " ms"};
            }
            std::this_thread::sleep_for(LOCK_RETRY_INTERVAL);
        }
        struct stat lockedStatus {}, current {};
        if (::fstat(fd, &lockedStatus) != 0) return failure("cannot be read", errno);
        if (::stat(where.path.c_str(), &current) == 0 && current.st_dev == lockedStatus.st_dev &&
            current.st_ino == lockedStatus.st_ino) {
            return locked;
        }
        // Replaced while this process waited: the lock belongs to a file nobody reads any more.
    }
}

// The bytes of a locked file and the version they are, read under the lock; an empty file at the
// default location holds the demo machine (and is then new). Parsing and checking them is left
// until the lock is let go: a machine of many members takes a while, which nobody should wait on.
struct LockedBytes {
    std::string content;
    FileVersion version;
    bool isNew = false;
};

Outcome<LockedBytes> readBytes(const MachinePath& where, int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return failure("cannot be read", errno);
    LockedBytes bytes;
    bytes.version = versionOf(status);
    if (S_ISREG(status.st_mode) && static_cast<std::uint64_t>(status.st_size) > MAX_MACHINE_FILE_BYTES) {
        return Problem{"is larger than " + std::to_string(MAX_MACHINE_FILE_BYTES) + " bytes, more than any machine"};
    }
    Outcome<std::string> content = readBounded(fd);
    if (!content) return content.failure();
    bytes.content = std::move(*content);
    bytes.isNew = bytes.content.empty() && where.isDefault;
    if (bytes.isNew) bytes.content = serialise(demoMachine());
    return bytes;
}

// The version of the file `handle` is open on.
Outcome<FileVersion> versionOfOpen(const FileHandle& handle) {
    struct stat status {};
    if (::fstat(handle.get(), &status) != 0) return failure("cannot be read", errno);
    return versionOf(status);
}

// Lets go of any lock on `handle` and keeps it open in `document` as the file of its version.
void keep(FileHandle& handle, MachineDocument& document) {
    ::flock(handle.get(), LOCK_UN);
    document.file = std::make_shared<FileHandle>(std::move(handle));
}

// A change is worked out without the lock, on the bytes read under it, and written only if the
// file is still that version when the lock is taken again; otherwise it is worked out afresh.
// After this many such tries the last one holds the lock throughout, so that a file that keeps
// changing cannot hold a change off for ever.
constexpr int UNLOCKED_CHANGE_TRIES = 3;

}  // namespace

FileHandle::FileHandle(FileHandle&& other) noexcept : fd(std::exchange(other.fd, -1)) {}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    std::swap(fd, other.fd);
    return *this;
}

FileHandle::~FileHandle() {
    if (fd >= 0) ::close(fd);
}

MachinePath resolveMachinePath(const hw::AudioSystemSettings& settings) {
    if (!settings.machineFile.empty()) return {settings.machineFile, false};
    // XDG base directories must be absolute; a relative value is ignored as the standard says.
    const std::string stateHome =
        settings.stateHome.starts_with('/') ? settings.stateHome : homeDirectory(settings.home) + "/.local/state";
    return {stateHome + "/zentavo/audio-sim.json", true};
}

std::optional<FileVersion> versionAt(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    return versionOf(status);
}

std::string serialise(const json& machine) { return machine.dump(-1, ' ', false, json::error_handler_t::replace) + "\n"; }

Outcome<> createMachineFile(const std::string& path, const json& machine) {
    struct stat existing {};
    if (::lstat(path.c_str(), &existing) == 0) return Problem{"exists already"};
    Outcome<FileHandle> written = replaceFile(path, serialise(machine), 0644, true);
    if (!written) return written.failure();
    // Linking loses a race quietly to a file that appeared meanwhile: that one is not ours.
    struct stat ours {}, there {};
    if (::fstat(written->get(), &ours) != 0 || ::stat(path.c_str(), &there) != 0 || ours.st_ino != there.st_ino ||
        ours.st_dev != there.st_dev) {
        return Problem{"exists already"};
    }
    return Done{};
}

Outcome<MachineDocument> loadMachine(const MachinePath& where, std::chrono::milliseconds lockWait) {
    Outcome<LockedFile> locked = openLocked(where, lockWait);
    if (!locked) return locked.failure();
    Outcome<LockedBytes> bytes = readBytes(where, locked->handle.get());
    if (!bytes) return bytes.failure();
    MachineDocument document;
    document.version = bytes->version;
    if (bytes->isNew && locked->writable) {
        // An empty file at the default location: the demo machine takes its place.
        Outcome<FileHandle> written = replaceFile(writtenPath(where.path), bytes->content, 0644, false);
        if (!written) return written.failure();
        const Outcome<FileVersion> version = versionOfOpen(*written);
        if (!version) return version.failure();
        document.version = *version;
        locked->handle = std::move(*written);
    }
    keep(locked->handle, document);
    if (Outcome<> parsed = parseMachine(bytes->content, document); !parsed) return parsed.failure();
    return document;
}

Outcome<MachineChange> changeMachine(const MachinePath& where, const std::function<bool(MachineDocument&)>& change) {
    for (int attempt = 1;; ++attempt) {
        const bool holdLock = attempt > UNLOCKED_CHANGE_TRIES;
        Outcome<LockedFile> read = openLocked(where);
        if (!read) return read.failure();
        Outcome<LockedBytes> bytes = readBytes(where, read->handle.get());
        if (!bytes) return bytes.failure();
        // Still open while the change is worked out: its inode cannot be reused meanwhile by a
        // replacement that would then look like the same version.
        if (!holdLock) ::flock(read->handle.get(), LOCK_UN);
        MachineChange made;
        MachineDocument& document = made.document;
        document.version = bytes->version;
        if (Outcome<> parsed = parseMachine(bytes->content, document); !parsed) return parsed.failure();
        if (!change(document) && !bytes->isNew) {
            keep(read->handle, document);
            return made;
        }
        if (!read->writable) return Problem{"cannot be written: the file is read-only"};
        // Written only if it reads back as a machine: a change that outgrows the limits would
        // otherwise leave a file that no later command can use.
        const std::string text = serialise(document.json);
        MachineDocument check;
        if (text.size() > MAX_MACHINE_FILE_BYTES || !parseMachine(text, check)) {
            MachineDocument unchanged;
            unchanged.version = bytes->version;
            if (Outcome<> parsed = parseMachine(bytes->content, unchanged); !parsed) return parsed.failure();
            keep(read->handle, unchanged);
            made.document = std::move(unchanged);
            made.refused = true;
            return made;
        }
        std::optional<LockedFile> relocked;
        if (!holdLock) {
            Outcome<LockedFile> again = openLocked(where);
            if (!again) return again.failure();
            const Outcome<FileVersion> version = versionOfOpen(again->handle);
            if (!version) return version.failure();
            if (*version != bytes->version) continue;  // changed meanwhile: worked out again on the new machine
            relocked = std::move(*again);
        }
        const int lockedFd = relocked ? relocked->handle.get() : read->handle.get();
        struct stat status {};
        const mode_t mode = ::fstat(lockedFd, &status) == 0 ? (status.st_mode & 07777) : 0644;
        const std::string target = writtenPath(where.path);
        removeStaleTemporaries(target);
        Outcome<FileHandle> written = replaceFile(target, text, mode, false);
        if (!written) return written.failure();
        const Outcome<FileVersion> version = versionOfOpen(*written);
        if (!version) return version.failure();
        document.machine = std::move(check.machine);
        document.version = *version;
        keep(*written, document);
        return made;  // the lock is let go here, after the new file is in place
    }
}

}  // namespace zentavo::sim
