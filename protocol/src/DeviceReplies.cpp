/*
 * Turns device results into one-line JSON texts and reads such lines back into typed results. When
 * writing, a function builds a json value and hands it to replyText. When reading, a line goes
 * through parsed, or through successShaped if the reply carries a "success" flag, and the members
 * are checked for presence and type before they are read. A wrong shape thus comes back as a
 * BrokenReply and a reported error as a DeviceFailure, rather than as a thrown JSON error. The
 * functions share no mutable state and need no order of calls.
 */
#include "zentavo/protocol/DeviceReplies.h"

#include <nlohmann/json.hpp>

#include <limits>

namespace zentavo::protocol {

namespace {

using json = nlohmann::json;

constexpr std::size_t EXCERPT_BYTES = 200;

// The reply text: compact, non-ASCII as raw UTF-8, control characters escaped, every forward
// slash escaped as "\/". Text that is not UTF-8 is never a reason to write nothing: its bad bytes
// become U+FFFD.
std::string replyText(const json& value) {
    // Indent -1 puts no line break between members, and a line break inside a string is written as
    // \n, so the whole reply stays on one line.
    const std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
    // Outside strings a JSON text holds no slash, so escaping every slash escapes those in strings.
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        // The five bytes "a/b" (quotes included) become the six bytes "a\/b"; a JSON parser reads
        // both as the same string.
        if (c == '/') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

// The inverse of failureOf: a status is written as a number, its absence as the NOT_FOUND_ERROR
// text.
json failureValue(const DeviceFailure& failure) {
    return failure.status ? json(*failure.status) : json(NOT_FOUND_ERROR);
}

std::string describe(const json& value) { return replyExcerpt(value.dump(-1, ' ', false, json::error_handler_t::replace)); }

BrokenReply broken(const std::string& why, const json& value) { return {why + ": " + describe(value)}; }

// The parser stores a non-negative integer as unsigned, so -1, 1.0 and "1" fail before get is
// reached. 4294967295 is still an id, 4294967296 is not.
bool isDeviceId(const json& value) {
    return value.is_number_unsigned() && value.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max();
}

// A platform status: a 32-bit signed integer (an unsigned JSON number only up to its largest).
bool isPlatformStatus(const json& value) {
    // Unsigned numbers come first because is_number_integer is true for them too. Read as int64,
    // 18446744073709551615 would turn into -1 and pass the range test below.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>() <= std::numeric_limits<std::int32_t>::max();
    if (!value.is_number_integer()) return false;
    const std::int64_t number = value.get<std::int64_t>();
    return number >= std::numeric_limits<std::int32_t>::min() && number <= std::numeric_limits<std::int32_t>::max();
}

// The contains test must come first, since operator[] on a const object needs the key to exist. It
// is also false for a value that is no object, so such values end here too.
bool isString(const json& object, const char* key) { return object.contains(key) && object[key].is_string(); }

// The reply as JSON; absent (with why) when it is none.
std::variant<json, BrokenReply> parsed(std::string_view line) {
    // The last argument turns exceptions off: a syntax error gives a discarded value, which the
    // next line tests. White space around the value, such as a final line break, is accepted.
    json reply = json::parse(line, nullptr, false);
    if (reply.is_discarded()) return BrokenReply{"the reply is not JSON: " + replyExcerpt(line)};
    return reply;
}

// The failure a reply's "error" member stands for.
template <class T>
DeviceReply<T> failureOf(const json& reply) {
    // Callers make sure that "error" exists; a const json cannot insert a missing key.
    const json& error = reply["error"];
    if (error == NOT_FOUND_ERROR) return DeviceFailure{};
    if (isPlatformStatus(error)) return DeviceFailure{error.get<std::int32_t>()};
    return broken("an error that is neither \"not_found\" nor a 32-bit status", error);
}

// A reply of the "success" shape: the reply when it says it succeeded, else its failure.
template <class T>
std::variant<json, DeviceReply<T>> successShaped(std::string_view line) {
    // A json in the result means the caller should go on and read its own members; a DeviceReply
    // is a finished answer, failed or broken, to be returned as it is.
    std::variant<json, BrokenReply> reply = parsed(line);
    if (BrokenReply* why = std::get_if<BrokenReply>(&reply)) return DeviceReply<T>(std::move(*why));
    const json& value = std::get<json>(reply);
    // The order matters: the key is looked up only in an object that has it. A "success" of 1 or
    // "true" counts as broken, not as true.
    if (!value.is_object() || !value.contains("success") || !value["success"].is_boolean()) {
        return DeviceReply<T>(broken("no \"success\" member", value));
    }
    if (value["success"] == true) return value;
    if (!value.contains("error")) return DeviceReply<T>(broken("a failure without \"error\"", value));
    return failureOf<T>(value);
}

DeviceReply<DeviceIdentity> identityOf(const json& reply) {
    if (!isString(reply, "uid") || !isString(reply, "name")) return broken("no uid or name", reply);
    // The string conversions throw on another type, so the check above has to stay ahead of them.
    return DeviceIdentity{reply["uid"], reply["name"]};
}

}  // namespace

std::string listReply(const std::vector<ListedDevice>& devices) {
    // Starting from an array keeps an empty list as []; a default json would be written as null,
    // which parseListReply rejects.
    json list = json::array();
    for (const ListedDevice& device : devices) list.push_back({{"id", device.id}, {"name", device.name}, {"uid", device.uid}});
    return replyText(list);
}

std::string succeededReply() { return replyText({{"success", true}}); }

std::string createdReply(std::uint32_t deviceId) { return replyText({{"success", true}, {"deviceId", deviceId}}); }

std::string defaultInputReply(const DeviceIdentity& device) {
    return replyText({{"success", true}, {"uid", device.uid}, {"name", device.name}});
}

// Carries no "success" member; parseRealMicReply tells failure from success by the presence of
// "error" alone.
std::string realMicReply(const DeviceIdentity& device) { return replyText({{"uid", device.uid}, {"name", device.name}}); }

std::string statusReply(const std::optional<VirtualMicState>& state) {
    // Without a state the other members are left out, and parseStatusReply does not ask for them
    // when "exists" is false.
    if (!state) return replyText({{"exists", false}});
    return replyText({{"exists", true},
                      {"deviceId", state->deviceId},
                      {"subDevices", state->subDevices},
                      {"mainSubDevice", state->mainSubDevice}});
}

std::string failedReply(const DeviceFailure& failure) { return replyText({{"success", false}, {"error", failureValue(failure)}}); }

std::string realMicFailedReply(const DeviceFailure& failure) { return replyText({{"error", failureValue(failure)}}); }

// Shares its shape with realMicFailedReply but holds free text, which failureOf reports as broken
// unless it equals NOT_FOUND_ERROR.
std::string argumentErrorReply(std::string_view message) { return replyText({{"error", message}}); }

DeviceReply<std::vector<ListedDevice>> parseListReply(std::string_view line) {
    std::variant<json, BrokenReply> reply = parsed(line);
    if (BrokenReply* why = std::get_if<BrokenReply>(&reply)) return std::move(*why);
    const json& value = std::get<json>(reply);
    if (!value.is_array()) return broken("not an array", value);
    std::vector<ListedDevice> devices;
    for (const json& entry : value) {
        // One bad entry rejects the whole list, so a caller gets no partial result. An empty array
        // passes and gives an empty vector.
        if (!entry.is_object() || !entry.contains("id") || !isDeviceId(entry["id"]) || !isString(entry, "name") ||
            !isString(entry, "uid")) {
            return broken("an entry that is not a device", entry);
        }
        devices.push_back({entry["id"].get<std::uint32_t>(), entry["name"], entry["uid"]});
    }
    return devices;
}

DeviceReply<Succeeded> parseSucceededReply(std::string_view line) {
    std::variant<json, DeviceReply<Succeeded>> reply = successShaped<Succeeded>(line);
    if (auto* answer = std::get_if<DeviceReply<Succeeded>>(&reply)) return std::move(*answer);
    return Succeeded{};
}

DeviceReply<std::uint32_t> parseCreatedReply(std::string_view line) {
    std::variant<json, DeviceReply<std::uint32_t>> reply = successShaped<std::uint32_t>(line);
    if (auto* answer = std::get_if<DeviceReply<std::uint32_t>>(&reply)) return std::move(*answer);
    const json& value = std::get<json>(reply);
    if (!value.contains("deviceId") || !isDeviceId(value["deviceId"])) return broken("no deviceId", value);
    return value["deviceId"].get<std::uint32_t>();
}

DeviceReply<DeviceIdentity> parseDefaultInputReply(std::string_view line) {
    std::variant<json, DeviceReply<DeviceIdentity>> reply = successShaped<DeviceIdentity>(line);
    if (auto* answer = std::get_if<DeviceReply<DeviceIdentity>>(&reply)) return std::move(*answer);
    return identityOf(std::get<json>(reply));
}

DeviceReply<DeviceIdentity> parseRealMicReply(std::string_view line) {
    std::variant<json, BrokenReply> reply = parsed(line);
    if (BrokenReply* why = std::get_if<BrokenReply>(&reply)) return std::move(*why);
    const json& value = std::get<json>(reply);
    if (!value.is_object()) return broken("not an object", value);
    // Tested before the identity, so a reply holding both "error" and a uid counts as a failure.
    if (value.contains("error")) return failureOf<DeviceIdentity>(value);
    return identityOf(value);
}

DeviceReply<std::optional<VirtualMicState>> parseStatusReply(std::string_view line) {
    std::variant<json, BrokenReply> reply = parsed(line);
    if (BrokenReply* why = std::get_if<BrokenReply>(&reply)) return std::move(*why);
    const json& value = std::get<json>(reply);
    if (!value.is_object() || !value.contains("exists") || !value["exists"].is_boolean()) {
        return broken("no \"exists\" member", value);
    }
    // An answer in its own right: the reply succeeded and holds an empty optional, which is
    // distinct from DeviceFailure and BrokenReply.
    if (value["exists"] == false) return std::optional<VirtualMicState>();
    if (!value.contains("deviceId") || !isDeviceId(value["deviceId"]) || !value.contains("subDevices") ||
        !value["subDevices"].is_array() || !isString(value, "mainSubDevice")) {
        return broken("an incomplete status", value);
    }
    VirtualMicState state;
    state.deviceId = value["deviceId"].get<std::uint32_t>();
    for (const json& uid : value["subDevices"]) {
        if (!uid.is_string()) return broken("a sub-device that is not a UID", uid);
        state.subDevices.push_back(uid);
    }
    state.mainSubDevice = value["mainSubDevice"];
    return std::optional(std::move(state));
}

std::string replyExcerpt(std::string_view text) {
    std::string start(text.substr(0, EXCERPT_BYTES));
    for (char& c : start) {
        // Without the cast, a platform with signed char would see bytes from 0x80 up as negative,
        // and non-ASCII text would turn into spaces.
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    }
    // A text of exactly 200 bytes is returned whole; one of 201 keeps its first 200 and gains the
    // dots.
    return text.size() > EXCERPT_BYTES ? start + "..." : start;
}

}  // namespace zentavo::protocol
