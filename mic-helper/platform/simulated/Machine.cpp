#include "Machine.h"

#include <algorithm>
#include <limits>
#include <unordered_map>

namespace zentavo::sim {

namespace {

using json = nlohmann::json;
using platform::Done;
using platform::Outcome;
using platform::Problem;

// The JSON parser stores non-negative integers as unsigned, so -1 and 45.0 both fail the type
// test. Comparing in 64 bits matters: 4294967296 cut to 32 bits would become 0 and pass.
bool isObjectId(const json& value) {
    return value.is_number_unsigned() && value.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max();
}

// An id that names an object: 0 is no object and 1 the system.
bool isOwnObjectId(const json& value) { return isObjectId(value) && value.get<std::uint64_t>() > 1; }

bool isInt32(const json& value) {
    if (!value.is_number_integer()) return false;
    // Unsigned values are tested before the signed read below, because 18446744073709551615 read
    // as a signed 64-bit number would come out as -1 and pass.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>() <= std::numeric_limits<std::int32_t>::max();
    const std::int64_t number = value.get<std::int64_t>();
    return number >= std::numeric_limits<std::int32_t>::min() && number <= std::numeric_limits<std::int32_t>::max();
}

bool isUnsignedAtMost(const json& value, std::uint64_t largest) {
    return value.is_number_unsigned() && value.get<std::uint64_t>() <= largest;
}

// Reads an optional text member; false when it is there but neither a string nor null.
bool readText(const json& holder, const char* key, platform::ModelText& text) {
    const auto found = holder.find(key);
    // A missing member leaves `text` untouched, while null marks it readable without giving it a
    // value, so the model keeps the two cases apart.
    if (found == holder.end()) return true;
    if (!found->is_null() && !found->is_string()) return false;
    text.readable = true;
    if (found->is_string()) text.value = found->get<std::string>();
    return true;
}

Outcome<> readDevice(const json& entry, std::size_t index, platform::ModelDevice& device) {
    const std::string where = "devices[" + std::to_string(index) + "]";
    if (!entry.is_object()) return Problem{where + " is not an object"};
    // The contains test has to come first: operator[] on a const json is undefined for a missing
    // key.
    if (!entry.contains("id") || !isOwnObjectId(entry["id"])) {
        return Problem{where + ".id must be an integer from 2 to 4294967295 (0 is no object, 1 the system)"};
    }
    device.id = entry["id"].get<hw::AudioObjectID>();
    if (!readText(entry, "uid", device.uid)) return Problem{where + ".uid must be a string or null"};
    if (!readText(entry, "name", device.name)) return Problem{where + ".name must be a string or null"};
    if (entry.contains("inputBuffers")) {
        if (!isUnsignedAtMost(entry["inputBuffers"], MAX_INPUT_BUFFERS)) {
            return Problem{where + ".inputBuffers must be an integer from 0 to " + std::to_string(MAX_INPUT_BUFFERS)};
        }
        device.inputBuffers = entry["inputBuffers"].get<std::uint32_t>();
    }
    if (entry.contains("transport")) {
        // Four characters, as the platform's transport codes are written ("virt", "usb ", "bltn").
        const json& transport = entry["transport"];
        // The size counts bytes, so the trailing space in "usb " is required.
        if (!transport.is_string() || transport.get<std::string>().size() != 4) {
            return Problem{where + ".transport must be a four-character code such as \"usb \" or \"virt\""};
        }
        const std::string code = transport.get<std::string>();
        // Packs the first character into the highest byte: "usb " becomes 0x75736220. Going
        // through unsigned char keeps a byte above 127 from sign-extending over the others.
        device.transportType = static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) << 24 |
                               static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 16 |
                               static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 8 |
                               static_cast<std::uint32_t>(static_cast<unsigned char>(code[3]));
    }
    // The presence of the member alone makes the device an aggregate; an empty object is enough.
    if (!entry.contains("aggregate")) return Done{};
    const json& aggregate = entry["aggregate"];
    if (!aggregate.is_object()) return Problem{where + ".aggregate is not an object"};
    device.isAggregate = true;
    if (!readText(aggregate, "mainSubDevice", device.mainSubDevice)) {
        return Problem{where + ".aggregate.mainSubDevice must be a string or null"};
    }
    if (aggregate.contains("subDevices")) {
        if (!aggregate["subDevices"].is_array()) return Problem{where + ".aggregate.subDevices is not an array"};
        for (const json& id : aggregate["subDevices"]) {
            // Unlike a device's own id, 0 and 1 are accepted here, and the id isn't compared with
            // the devices listed.
            if (!isObjectId(id)) return Problem{where + ".aggregate.subDevices holds something that is not an object id"};
            device.subDevices.push_back(id.get<hw::AudioObjectID>());
        }
    }
    return Done{};
}

Outcome<> readProcess(const json& entry, std::size_t index, MachineProcess& process) {
    const std::string where = "processes[" + std::to_string(index) + "]";
    if (!entry.is_object()) return Problem{where + " is not an object"};
    if (!entry.contains("pid") || !isInt32(entry["pid"])) return Problem{where + ".pid must be a 32-bit integer"};
    process.pid = entry["pid"].get<std::int32_t>();
    // A process without an audio object leaves the member out; null is refused, unlike for a
    // device's uid or name.
    if (entry.contains("object")) {
        if (!isOwnObjectId(entry["object"])) return Problem{where + ".object must be an integer from 2 to 4294967295"};
        process.object = entry["object"].get<hw::AudioObjectID>();
    }
    for (const char* key : {"tone", "amplitude"}) {
        if (entry.contains(key) && !entry[key].is_number()) return Problem{where + "." + key + " must be a number"};
    }
    // Without a tone toneHz stays empty, which differs from a tone of 0.
    if (entry.contains("tone")) process.toneHz = entry["tone"].get<double>();
    if (entry.contains("amplitude")) process.amplitude = entry["amplitude"].get<double>();
    return Done{};
}

Outcome<> readTap(const json& entry, TapSettings& tap) {
    if (!entry.is_object()) return Problem{"tap is not an object"};
    if (entry.contains("rate")) {
        if (!entry["rate"].is_number()) return Problem{"tap.rate must be a number"};
        tap.rate = entry["rate"].get<double>();
    }
    if (entry.contains("channels")) {
        if (!isUnsignedAtMost(entry["channels"], MAX_TAP_CHANNELS)) {
            return Problem{"tap.channels must be an integer from 0 to " + std::to_string(MAX_TAP_CHANNELS)};
        }
        tap.channels = entry["channels"].get<std::uint32_t>();
    }
    if (entry.contains("framesPerBuffer")) {
        const json& frames = entry["framesPerBuffer"];
        if (!isUnsignedAtMost(frames, MAX_FRAMES_PER_BUFFER) || frames.get<std::uint64_t>() < 1) {
            return Problem{"tap.framesPerBuffer must be an integer from 1 to " + std::to_string(MAX_FRAMES_PER_BUFFER)};
        }
        tap.framesPerBuffer = frames.get<std::uint32_t>();
    }
    if (static_cast<std::uint64_t>(std::max<std::uint32_t>(tap.channels, 1)) * tap.framesPerBuffer > MAX_SAMPLES_PER_BUFFER) {
        return Problem{"tap.channels times tap.framesPerBuffer must be at most " + std::to_string(MAX_SAMPLES_PER_BUFFER)};
    }
    tap.actualRate = tap.rate;
    if (entry.contains("actualRate")) {
        if (!entry["actualRate"].is_number()) return Problem{"tap.actualRate must be a number"};
        tap.actualRate = entry["actualRate"].get<double>();
    }
    if (entry.contains("stalled")) {
        if (!entry["stalled"].is_boolean()) return Problem{"tap.stalled must be true or false"};
        tap.stalled = entry["stalled"].get<bool>();
    }
    // A device slower than one frame a second is none: the delivery would wait for hours.
    if (!(tap.actualRate >= MIN_TAP_ACTUAL_RATE) || tap.actualRate > MAX_TAP_ACTUAL_RATE) {
        return Problem{"tap.actualRate (default: tap.rate) must be a number from 1 to 768000"};
    }
    return Done{};
}

// Reads an optional array member entry by entry.
template <typename Record, typename ReadEntry>
Outcome<> readList(const json& machine, const char* key, std::vector<Record>& records, ReadEntry readEntry) {
    const auto found = machine.find(key);
    // A missing list is an empty one, whereas null is refused as not an array.
    if (found == machine.end()) return Done{};
    if (!found->is_array()) return Problem{std::string(key) + " is not an array"};
    // Sized up front, so each entry is read into a record that already holds its defaults.
    records.resize(found->size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        // Entries before the failing one stay filled in; readMachine then drops the whole machine.
        if (Outcome<> read = readEntry((*found)[i], i, records[i]); !read) return read;
    }
    return Done{};
}

// Every device and every process object is one object of the platform: two that shared an id
// would each hide the other from every read by id, and the device could not be destroyed.
Outcome<> checkIdsAreUnique(const Machine& machine) {
    struct Owner {
        const char* member;  // "devices[%].id" or "processes[%].object", % being the index
        std::size_t index;
    };
    const auto name = [](const Owner& owner) {
        const std::string member = owner.member;
        return member.substr(0, member.find('%')) + std::to_string(owner.index) + member.substr(member.find('%') + 1);
    };
    std::unordered_map<hw::AudioObjectID, Owner> owners;
    owners.reserve(machine.model.devices.size() + machine.processes.size());
    const auto claim = [&](hw::AudioObjectID id, Owner owner) -> Outcome<> {
        const auto [found, added] = owners.emplace(id, owner);
        if (added) return Done{};
        return Problem{name(owner) + " " + std::to_string(id) + " is also the id of " + name(found->second)};
    };
    for (std::size_t i = 0; i < machine.model.devices.size(); ++i) {
        if (Outcome<> claimed = claim(machine.model.devices[i].id, {"devices[%].id", i}); !claimed) return claimed;
    }
    for (std::size_t i = 0; i < machine.processes.size(); ++i) {
        if (machine.processes[i].object == hw::kAudioObjectUnknown) continue;
        if (Outcome<> claimed = claim(machine.processes[i].object, {"processes[%].object", i}); !claimed) return claimed;
    }
    return Done{};
}

}  // namespace

std::optional<hw::OSStatus> Machine::failureFor(std::string_view operation) const {
    // The map's transparent comparison lets the string_view be looked up without building a
    // string. A listed status of 0 is still returned, so it is not the same as no entry.
    const auto found = failures.find(operation);
    if (found == failures.end()) return std::nullopt;
    return found->second;
}

Outcome<Machine> readMachine(const json& document) {
    Machine machine;
    if (!document.is_object()) return Problem{"the machine is not a JSON object"};
    platform::DeviceModel& model = machine.model;
    if (Outcome<> read = readList(document, "devices", model.devices, readDevice); !read) return read.failure();
    for (const char* key : {"defaultInput", "defaultOutput"}) {
        if (!document.contains(key)) continue;
        if (!isObjectId(document[key])) return Problem{std::string(key) + " must be a device id"};
        (std::string_view(key) == "defaultInput" ? model.defaultInput : model.defaultOutput) =
            document[key].get<hw::AudioObjectID>();
    }
    if (Outcome<> read = readList(document, "processes", machine.processes, readProcess); !read) return read.failure();
    if (document.contains("tap")) {
        if (Outcome<> read = readTap(document["tap"], machine.tap); !read) return read.failure();
    }
    if (document.contains("processTaps")) {
        if (!document["processTaps"].is_boolean()) return Problem{"processTaps must be true or false"};
        machine.processTaps = document["processTaps"].get<bool>();
    }
    if (document.contains("failures")) {
        if (!document["failures"].is_object()) return Problem{"failures is not an object"};
        for (const auto& [operation, status] : document["failures"].items()) {
            if (!isInt32(status)) return Problem{"failures." + operation + " must be a 32-bit integer status"};
            machine.failures.emplace(operation, status.get<hw::OSStatus>());
        }
    }
    if (Outcome<> unique = checkIdsAreUnique(machine); !unique) return unique.failure();
    model.processes.reserve(machine.processes.size());
    for (const MachineProcess& process : machine.processes) model.processes.push_back({process.pid, process.object});
    model.index();
    return machine;
}

}  // namespace zentavo::sim
