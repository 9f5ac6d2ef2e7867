#include "zentavo/client/DeviceHelper.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

#include "HelperLines.h"
#include "zentavo/client/ChildProcess.h"
#include "zentavo/client/HelperLocation.h"
#include "zentavo/protocol/JsonNesting.h"

namespace zentavo::client {

namespace {

using nlohmann::json;

constexpr std::size_t EXCERPT_BYTES = 200;
// Exit statuses of a program that could not be run: not executable, not found, or its loader
// failed (a missing library, say).
constexpr int CANNOT_EXECUTE = 126, NOT_FOUND = 127;

// The start of a text, for a message: never a whole reply.
std::string excerpt(const std::string& text) {
    std::string start = text.substr(0, EXCERPT_BYTES);
    for (char& c : start) {
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    }
    return text.size() > EXCERPT_BYTES ? start + "..." : start;
}

std::string describe(const json& value) { return excerpt(value.dump(-1, ' ', false, json::error_handler_t::replace)); }

Error brokenReply(const std::string& command, const std::string& why) {
    return {Error::Kind::BrokenReply, std::string(MIC_HELPER_NAME) + " " + command + ": " + why, 0, {}};
}

bool isDeviceId(const json& value) {
    return value.is_number_unsigned() && value.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max();
}

// A platform status: a 32-bit signed integer (an unsigned JSON number only up to its largest).
bool isPlatformStatus(const json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>() <= std::numeric_limits<std::int32_t>::max();
    if (!value.is_number_integer()) return false;
    const std::int64_t number = value.get<std::int64_t>();
    return number >= std::numeric_limits<std::int32_t>::min() && number <= std::numeric_limits<std::int32_t>::max();
}

bool isString(const json& object, const char* key) { return object.contains(key) && object[key].is_string(); }

// The failure a reply's "error" member stands for.
Error failureOf(const std::string& command, const json& reply) {
    const json& error = reply["error"];
    const std::string prefix = std::string(MIC_HELPER_NAME) + " " + command + ": ";
    if (error == "not_found") return {Error::Kind::NotFound, prefix + "not found", 0, {}};
    if (isPlatformStatus(error)) {
        const std::int64_t status = error.get<std::int64_t>();
        return {Error::Kind::PlatformStatus, prefix + "the platform refused with status " + std::to_string(status), status, {}};
    }
    return brokenReply(command, "an error that is neither \"not_found\" nor a 32-bit status: " + describe(error));
}

// Checks a reply of the "success" shape; the members beyond it are the caller's to read.
Result<json> successReply(const std::string& command, const json& reply) {
    if (!reply.is_object() || !reply.contains("success") || !reply["success"].is_boolean()) {
        return brokenReply(command, "no \"success\" member: " + describe(reply));
    }
    if (reply["success"] == true) return reply;
    if (!reply.contains("error")) return brokenReply(command, "a failure without \"error\": " + describe(reply));
    return failureOf(command, reply);
}

Result<DeviceIdentity> identityOf(const std::string& command, const json& reply) {
    if (!isString(reply, "uid") || !isString(reply, "name")) return brokenReply(command, "no uid or name: " + describe(reply));
    return DeviceIdentity{reply["uid"], reply["name"]};
}

// The last lines of a standard-error text, without the final newline, each cut to the longest
// line the sessions keep (MAX_LINE_BYTES), as they cut theirs.
std::string lastLines(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    std::size_t cut = text.size();  // the newline before the lines kept so far
    for (std::size_t kept = 0; kept < KEPT_LINES; ++kept) {
        const std::size_t newline = cut == 0 ? std::string::npos : text.rfind('\n', cut - 1);
        if (newline == std::string::npos) {
            cut = std::string::npos;
            break;
        }
        cut = newline;
    }
    std::string lines;
    std::size_t start = cut == std::string::npos ? 0 : cut + 1;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        if (!lines.empty()) lines += '\n';
        lines.append(text, start, std::min(end - start, MAX_LINE_BYTES));
        start = end + 1;
    }
    return lines;
}

}  // namespace

DeviceHelper::DeviceHelper(std::string helperPath, std::map<std::string, std::string> environment,
                           std::chrono::milliseconds timeLimit, CancelToken cancel)
    : helperPath(std::move(helperPath)), environment(std::move(environment)), timeLimit(timeLimit), cancel(std::move(cancel)) {}

namespace {

// Runs one command and gives its one-line JSON reply.
Result<json> runCommand(const std::string& helperPath, const std::map<std::string, std::string>& environment,
                        std::chrono::milliseconds timeLimit, const CancelToken& cancel, const std::vector<std::string>& command) {
    const std::string& word = command.front();
    std::string problem;
    const std::optional<std::string> path = findHelper(MIC_HELPER_NAME, helperPath, problem);
    if (!path) return Error{Error::Kind::StartFailed, problem, 0, {}};
    ChildOptions options = ChildOptions::command({*path});
    options.arguments.insert(options.arguments.end(), command.begin(), command.end());
    options.environment = environment;
    options.closeStdin = true;
    if (const std::optional<std::string> misuse = spawnMisuse(options)) {
        return Error{Error::Kind::Misuse, std::string(MIC_HELPER_NAME) + " " + word + ": " + *misuse, 0, {}};
    }
    const std::string prefix = std::string(MIC_HELPER_NAME) + " " + word + ": ";
    if (cancel.cancelled()) return Error{Error::Kind::Stopped, prefix + "cancelled before it ran", 0, {}};
    const CompletedRun run = runToCompletion(options, "", timeLimit, MAX_REPLY_BYTES, cancel);
    const std::string lines = lastLines(run.err);
    if (!run.status.exited && run.status.signal == 0) return Error{Error::Kind::StartFailed, prefix + run.err, 0, {}};
    if (run.cancelled) return Error{Error::Kind::Stopped, prefix + "cancelled while it ran", 0, lines};
    if (run.timedOut) {
        return Error{Error::Kind::TimedOut, prefix + "no reply within " + millisecondsText(timeLimit), 0, lines};
    }
    if (run.outOverflowed) return brokenReply(word, "a reply larger than " + std::to_string(MAX_REPLY_BYTES) + " bytes");
    if (run.out.empty() && (run.status == ExitStatus::withCode(CANNOT_EXECUTE) || run.status == ExitStatus::withCode(NOT_FOUND))) {
        return Error{Error::Kind::StartFailed, prefix + "could not run (" + run.status.describe() + ")" + (lines.empty() ? "" : ": " + lines),
                     0, lines};
    }
    if (run.status != ExitStatus::withCode(0)) {
        Error error = brokenReply(word, "ended with " + run.status.describe() + (run.out.empty() ? "" : ": " + excerpt(run.out)));
        error.helperLines = lines;
        return error;
    }
    if (!lines.empty()) {
        return Error{Error::Kind::PlatformUnavailable, prefix + "the audio system could not be used: " + lines, 0, lines};
    }
    if (run.out.empty() || run.out.back() != '\n' || run.out.find('\n') != run.out.size() - 1) {
        return brokenReply(word, "the reply is not one line");
    }
    if (run.out.find('\0') != std::string::npos) return brokenReply(word, "the reply holds a NUL byte");
    if (protocol::jsonNestingDepth(run.out, MAX_REPLY_NESTING) > MAX_REPLY_NESTING) {
        return brokenReply(word, "the reply nests deeper than " + std::to_string(MAX_REPLY_NESTING) + " levels");
    }
    json reply = json::parse(run.out, nullptr, false);
    if (reply.is_discarded()) return brokenReply(word, "the reply is not JSON: " + excerpt(run.out));
    return reply;
}
// Runs a command that answers in the "success" shape; its reply when it succeeded.
Result<json> runSuccessCommand(const std::string& helperPath, const std::map<std::string, std::string>& environment,
                               std::chrono::milliseconds timeLimit, const CancelToken& cancel,
                               const std::vector<std::string>& command) {
    const Result<json> reply = runCommand(helperPath, environment, timeLimit, cancel, command);
    if (!reply) return reply.error();
    return successReply(command.front(), *reply);
}

}  // namespace

Result<std::vector<Device>> DeviceHelper::listDevices() const {
    const Result<json> reply = runCommand(helperPath, environment, timeLimit, cancel, {"list"});
    if (!reply) return reply.error();
    if (!reply->is_array()) return brokenReply("list", "not an array: " + describe(*reply));
    std::vector<Device> devices;
    for (const json& entry : *reply) {
        if (!entry.is_object() || !entry.contains("id") || !isDeviceId(entry["id"]) || !isString(entry, "name") ||
            !isString(entry, "uid")) {
            return brokenReply("list", "an entry that is not a device: " + describe(entry));
        }
        devices.push_back({entry["id"].get<std::uint32_t>(), entry["name"], entry["uid"]});
    }
    return devices;
}

Result<DeviceIdentity> DeviceHelper::defaultInput() const {
    const Result<json> succeeded = runSuccessCommand(helperPath, environment, timeLimit, cancel, {"get-input-default"});
    if (!succeeded) return succeeded.error();
    return identityOf("get-input-default", *succeeded);
}

Result<> DeviceHelper::setDefaultInput(const std::string& uid) const {
    const Result<json> succeeded = runSuccessCommand(helperPath, environment, timeLimit, cancel, {"set-input-default", uid});
    if (!succeeded) return succeeded.error();
    return {};
}

Result<DeviceIdentity> DeviceHelper::realMicrophone() const {
    const Result<json> reply = runCommand(helperPath, environment, timeLimit, cancel, {"get-real-mic"});
    if (!reply) return reply.error();
    if (!reply->is_object()) return brokenReply("get-real-mic", "not an object: " + describe(*reply));
    if (reply->contains("error")) return failureOf("get-real-mic", *reply);
    return identityOf("get-real-mic", *reply);
}

Result<std::uint32_t> DeviceHelper::createVirtualMic(const std::string& loopbackUid) const {
    const Result<json> succeeded = runSuccessCommand(helperPath, environment, timeLimit, cancel, {"create", loopbackUid});
    if (!succeeded) return succeeded.error();
    if (!succeeded->contains("deviceId") || !isDeviceId((*succeeded)["deviceId"])) {
        return brokenReply("create", "no deviceId: " + describe(*succeeded));
    }
    return (*succeeded)["deviceId"].get<std::uint32_t>();
}

Result<> DeviceHelper::destroyVirtualMic() const {
    const Result<json> succeeded = runSuccessCommand(helperPath, environment, timeLimit, cancel, {"destroy"});
    if (!succeeded) return succeeded.error();
    return {};
}

Result<VirtualMicStatus> DeviceHelper::virtualMicStatus() const {
    const Result<json> reply = runCommand(helperPath, environment, timeLimit, cancel, {"status"});
    if (!reply) return reply.error();
    if (!reply->is_object() || !reply->contains("exists") || !(*reply)["exists"].is_boolean()) {
        return brokenReply("status", "no \"exists\" member: " + describe(*reply));
    }
    VirtualMicStatus status;
    status.exists = (*reply)["exists"];
    if (!status.exists) return status;
    if (!reply->contains("deviceId") || !isDeviceId((*reply)["deviceId"]) || !reply->contains("subDevices") ||
        !(*reply)["subDevices"].is_array() || !isString(*reply, "mainSubDevice")) {
        return brokenReply("status", "an incomplete status: " + describe(*reply));
    }
    status.deviceId = (*reply)["deviceId"].get<std::uint32_t>();
    for (const json& uid : (*reply)["subDevices"]) {
        if (!uid.is_string()) return brokenReply("status", "a sub-device that is not a UID: " + describe(uid));
        status.subDevices.push_back(uid);
    }
    status.mainSubDevice = (*reply)["mainSubDevice"];
    return status;
}

}  // namespace zentavo::client
