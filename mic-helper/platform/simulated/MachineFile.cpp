#include "MachineFile.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>

#include "DemoMachine.h"

namespace zentavo::sim {

namespace {

using json = nlohmann::ordered_json;

constexpr std::uint64_t MAX_INPUT_BUFFERS = 1024;
constexpr std::uint64_t MAX_TAP_CHANNELS = 64;
constexpr std::int64_t MAX_FRAMES_PER_BUFFER = 1 << 20;
constexpr double MAX_ACTUAL_RATE = 1e6;

std::string homeDirectory() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
    return "/";
}

bool isObjectId(const json& value) {
    return value.is_number_unsigned() && value.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max();
}

bool isInt32(const json& value) {
    if (!value.is_number_integer()) return false;
    if (value.is_number_unsigned()) return value.get<std::uint64_t>() <= std::numeric_limits<std::int32_t>::max();
    const std::int64_t number = value.get<std::int64_t>();
    return number >= std::numeric_limits<std::int32_t>::min() && number <= std::numeric_limits<std::int32_t>::max();
}

bool isOptionalString(const json& object, const char* key) {
    return !object.contains(key) || object[key].is_null() || object[key].is_string();
}

std::string validateDevice(const json& device, std::size_t index) {
    const std::string where = "devices[" + std::to_string(index) + "]";
    if (!device.is_object()) return where + " is not an object";
    if (!device.contains("id") || !isObjectId(device["id"]) || device["id"].get<std::uint32_t>() <= 1) {
        return where + ".id must be an integer from 2 to 4294967295 (0 is no object, 1 the system)";
    }
    if (!isOptionalString(device, "uid")) return where + ".uid must be a string or null";
    if (!isOptionalString(device, "name")) return where + ".name must be a string or null";
    if (device.contains("inputBuffers") &&
        (!device["inputBuffers"].is_number_unsigned() || device["inputBuffers"].get<std::uint64_t>() > MAX_INPUT_BUFFERS)) {
        return where + ".inputBuffers must be an integer from 0 to " + std::to_string(MAX_INPUT_BUFFERS);
    }
    if (device.contains("aggregate")) {
        const json& aggregate = device["aggregate"];
        if (!aggregate.is_object()) return where + ".aggregate is not an object";
        if (!isOptionalString(aggregate, "mainSubDevice")) return where + ".aggregate.mainSubDevice must be a string or null";
        if (aggregate.contains("subDevices")) {
            if (!aggregate["subDevices"].is_array()) return where + ".aggregate.subDevices is not an array";
            for (const json& id : aggregate["subDevices"]) {
                if (!isObjectId(id)) return where + ".aggregate.subDevices holds something that is not an object id";
            }
        }
    }
    return {};
}

std::string validateProcess(const json& process, std::size_t index) {
    const std::string where = "processes[" + std::to_string(index) + "]";
    if (!process.is_object()) return where + " is not an object";
    if (!process.contains("pid") || !isInt32(process["pid"])) return where + ".pid must be a 32-bit integer";
    if (process.contains("object") && (!isObjectId(process["object"]) || process["object"].get<std::uint32_t>() <= 1)) {
        return where + ".object must be an integer from 2 to 4294967295";
    }
    for (const char* key : {"tone", "amplitude"}) {
        if (process.contains(key) && !process[key].is_number()) return where + "." + key + " must be a number";
    }
    return {};
}

std::string validateTap(const json& tap) {
    if (!tap.is_object()) return "tap is not an object";
    if (tap.contains("rate") && !tap["rate"].is_number()) return "tap.rate must be a number";
    if (tap.contains("channels") &&
        (!tap["channels"].is_number_unsigned() || tap["channels"].get<std::uint64_t>() > MAX_TAP_CHANNELS)) {
        return "tap.channels must be an integer from 0 to " + std::to_string(MAX_TAP_CHANNELS);
    }
    if (tap.contains("framesPerBuffer") &&
        (!tap["framesPerBuffer"].is_number_integer() || tap["framesPerBuffer"].get<std::int64_t>() < 1 ||
         tap["framesPerBuffer"].get<std::int64_t>() > MAX_FRAMES_PER_BUFFER)) {
        return "tap.framesPerBuffer must be an integer from 1 to " + std::to_string(MAX_FRAMES_PER_BUFFER);
    }
    const json& actual = tap.contains("actualRate") ? tap["actualRate"] : tap.value("rate", json(48000.0));
    if (!actual.is_number() || !(actual.get<double>() > 0.0) || actual.get<double>() > MAX_ACTUAL_RATE) {
        return "tap.actualRate (default: tap.rate) must be a number above 0 and at most 1000000";
    }
    return {};
}

std::string readAll(int fd, std::string& content) {
    content.clear();
    char chunk[65536];
    for (off_t offset = 0;;) {
        const ssize_t got = ::pread(fd, chunk, sizeof chunk, offset);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::string("cannot be read: ") + std::strerror(errno);
        if (got == 0) return {};
        content.append(chunk, static_cast<std::size_t>(got));
        offset += got;
    }
}

std::string writeAll(int fd, const std::string& content) {
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t wrote = ::pwrite(fd, content.data() + done, content.size() - done, static_cast<off_t>(done));
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return std::string("cannot be written: ") + std::strerror(errno);
        done += static_cast<std::size_t>(wrote);
    }
    if (::ftruncate(fd, static_cast<off_t>(content.size())) != 0) {
        return std::string("cannot be written: ") + std::strerror(errno);
    }
    return {};
}

}  // namespace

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

std::string validateMachine(const json& machine) {
    if (!machine.is_object()) return "the machine is not a JSON object";
    if (machine.contains("devices")) {
        if (!machine["devices"].is_array()) return "devices is not an array";
        for (std::size_t i = 0; i < machine["devices"].size(); ++i) {
            if (std::string problem = validateDevice(machine["devices"][i], i); !problem.empty()) return problem;
        }
    }
    for (const char* key : {"defaultInput", "defaultOutput"}) {
        if (machine.contains(key) && !isObjectId(machine[key])) return std::string(key) + " must be a device id";
    }
    if (machine.contains("processes")) {
        if (!machine["processes"].is_array()) return "processes is not an array";
        for (std::size_t i = 0; i < machine["processes"].size(); ++i) {
            if (std::string problem = validateProcess(machine["processes"][i], i); !problem.empty()) return problem;
        }
    }
    if (machine.contains("tap")) {
        if (std::string problem = validateTap(machine["tap"]); !problem.empty()) return problem;
    }
    if (machine.contains("processTaps") && !machine["processTaps"].is_boolean()) return "processTaps must be true or false";
    if (machine.contains("failures")) {
        if (!machine["failures"].is_object()) return "failures is not an object";
        for (const auto& [operation, status] : machine["failures"].items()) {
            if (!isInt32(status)) return "failures." + operation + " must be a 32-bit integer status";
        }
    }
    return {};
}

std::string withMachine(const MachinePath& where, const std::function<bool(json&)>& work) {
    if (where.isDefault) {
        std::error_code ignored;
        std::filesystem::create_directories(std::filesystem::path(where.path).parent_path(), ignored);
    }
    const int createFlag = where.isDefault ? O_CREAT : 0;
    int fd = ::open(where.path.c_str(), O_RDWR | O_CLOEXEC | createFlag, 0644);
    const bool writable = fd >= 0;
    if (fd < 0 && (errno == EACCES || errno == EROFS)) fd = ::open(where.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string("cannot be opened: ") + std::strerror(errno);

    std::string problem;
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            problem = std::string("cannot be locked: ") + std::strerror(errno);
            break;
        }
    }
    std::string content;
    if (problem.empty()) problem = readAll(fd, content);

    json machine;
    bool changed = false;
    if (problem.empty()) {
        if (content.empty() && where.isDefault) {
            machine = demoMachine();
            changed = true;
        } else {
            machine = json::parse(content, nullptr, false);
            if (machine.is_discarded()) problem = "is not valid JSON";
            else problem = validateMachine(machine);
        }
    }
    if (problem.empty()) {
        changed = work(machine) || changed;
        if (changed) {
            const std::string text = machine.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
            problem = writable ? writeAll(fd, text) : "cannot be written: read-only";
        }
    }
    ::close(fd);  // releases the lock
    return problem;
}

}  // namespace zentavo::sim
