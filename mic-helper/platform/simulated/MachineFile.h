#pragma once
// The simulated machine's state file: where it lives, how it is read (bounded, under its lock) and
// how it is replaced (a whole new file renamed over the old one, so that a kill, a full disk or a
// size limit at any moment leaves the old machine or the new one, never a mixture). Machines are
// written compactly, one line.
//
// Locking: every read and every change holds an exclusive flock on the file, waited for at most
// LOCK_WAIT, for as short a while as it can: a read holds it while it reads the file's bytes, and
// parses and checks them after letting go. A change is worked out on such a read, then the lock
// is taken again and the new file written only if the file is still the version read (else the
// change is worked out again on the new machine). A change renames a new file over the path while
// holding the lock on the old one; so whoever takes a lock checks that the file it locked is
// still the one at the path, and locks the new one if not. Tools that edit the file by hand
// replace it the same way.

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "AudioSystemSettings.h"
#include "Machine.h"
#include "kit/Outcome.h"

namespace zentavo::sim {

// A machine file beyond these is no real machine (four thousand devices take half a megabyte and
// four levels of nesting); it is unusable like any broken file.
inline constexpr std::size_t MAX_MACHINE_FILE_BYTES = 16 * 1024 * 1024;
inline constexpr int MAX_MACHINE_NESTING = 32;
inline constexpr std::chrono::milliseconds LOCK_WAIT{5000};

// The file the settings name (ZENTAVO_AUDIO_SIM) or, when they name none,
// $XDG_STATE_HOME/zentavo/audio-sim.json with XDG_STATE_HOME defaulting to ~/.local/state.
struct MachinePath {
    std::string path;
    bool isDefault = false;  // the default location is filled with the demo machine when missing
};
MachinePath resolveMachinePath(const hw::AudioSystemSettings& settings);

// A descriptor that closes itself (releasing any lock taken on it).
class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(int fd) : fd(fd) {}
    FileHandle(FileHandle&& other) noexcept;
    FileHandle& operator=(FileHandle&& other) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle();
    int get() const { return fd; }

private:
    int fd = -1;
};

// One version of the file at the path: a replacement (a new inode) gives another, and so does an
// edit in place that changes the file's size or its modification time.
struct FileVersion {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modifiedNanoseconds = 0;
    std::int64_t changedNanoseconds = 0;

    bool operator==(const FileVersion&) const = default;
};

// The version now at `path`; absent when there is no file there.
std::optional<FileVersion> versionAt(const std::string& path);

struct MachineDocument {
    nlohmann::json json;  // the file as read, every member kept, so a rewrite loses nothing
    Machine machine;
    FileVersion version;
    // The file read, kept open but unlocked: while this version is remembered its inode cannot
    // be reused by a later replacement that would then look like the same version.
    std::shared_ptr<FileHandle> file;
};

// Reads the machine's bytes under the file's lock, waited for at most `lockWait`, and the machine
// from them once the lock is let go; at the default location,
// a missing or empty file is first given the demo machine. The problem says why the file cannot
// be used (busy included).
platform::Outcome<MachineDocument> loadMachine(const MachinePath& where, std::chrono::milliseconds lockWait = LOCK_WAIT);

// What became of a change that the file let be made: the machine the file holds afterwards, and
// whether the change was refused because the changed machine would be no machine (too large,
// say) and so could never be read back.
struct MachineChange {
    MachineDocument document;
    bool refused = false;
};

// Reads the machine and hands it to `change`, which may edit its JSON and returns whether it did;
// a changed machine replaces the file under its lock if the file is still the version that
// `change` saw, and `change` is called again on a fresh read if not (so it must do nothing but
// edit the document when it says it changed it). A
// changed machine that would not read back is not written: the file keeps the machine it had.
// Temporary files that killed writers left beside the file are removed before a change is
// written. The problem says why the file cannot be read or written.
platform::Outcome<MachineChange> changeMachine(const MachinePath& where,
                                              const std::function<bool(MachineDocument&)>& change);

// The compact text a machine is written as.
std::string serialise(const nlohmann::json& machine);

// Writes `machine` to a new file at `path` (whole, mode 0644, linked into place so that nobody
// ever reads half of it); a file already there is kept and the write refused.
platform::Outcome<> createMachineFile(const std::string& path, const nlohmann::json& machine);

}  // namespace zentavo::sim
