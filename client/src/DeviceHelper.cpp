#include "zentavo/client/DeviceHelper.h"

#include <nlohmann/json.hpp>

#include <limits>

#include "zentavo/client/ChildProcess.h"

namespace zentavo::client {

namespace {

using nlohmann::json;

Error brokenReply(const std::string& command, const std::string& why) {
    return {Error::Kind::BrokenReply, "ZentavoMicHelper " + command + ": " + why};
}

bool isDeviceId(const json& value) {
    return value.is_number_unsigned() && value.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max();
}

bool isString(const json& object, const char* key) { return object.contains(key) && object[key].is_string(); }

// The failure a reply's "error" member stands for.
Error failureOf(const std::string& command, const json& reply) {
    const json& error = reply["error"];
    if (error == "not_found") return {Error::Kind::NotFound, "ZentavoMicHelper " + command + ": not found"};
    if (error.is_number_integer()) {
        const std::int64_t status = error.get<std::int64_t>();
        return {Error::Kind::PlatformStatus, "ZentavoMicHelper " + command + ": the platform refused with status " + std::to_string(status),
                status};
    }
    return brokenReply(command, "an error that is neither \"not_found\" nor a status: " + error.dump());
}

// Checks a reply of the "success" shape; the members beyond it are the caller's to read.
Result<json> successReply(const std::string& command, const json& reply) {
    if (!reply.is_object() || !reply.contains("success") || !reply["success"].is_boolean()) {
        return brokenReply(command, "no \"success\" member: " + reply.dump());
    }
    if (reply["success"] == true) return reply;
    if (!reply.contains("error")) return brokenReply(command, "a failure without \"error\": " + reply.dump());
    return failureOf(command, reply);
}

Result<DeviceIdentity> identityOf(const std::string& command, const json& reply) {
    if (!isString(reply, "uid") || !isString(reply, "name")) return brokenReply(command, "no uid or name: " + reply.dump());
    return DeviceIdentity{reply["uid"], reply["name"]};
}

}  // namespace

DeviceHelper::DeviceHelper(std::string helperPath, std::map<std::string, std::string> environment,
                           std::chrono::milliseconds timeLimit)
    : helperPath(std::move(helperPath)), environment(std::move(environment)), timeLimit(timeLimit) {}

namespace {

// Runs one command and gives its one-line JSON reply.
Result<json> runCommand(const std::string& helperPath, const std::map<std::string, std::string>& environment,
                        std::chrono::milliseconds timeLimit, const std::vector<std::string>& command) {
    ChildOptions options = ChildOptions::command({helperPath});
    options.arguments.insert(options.arguments.end(), command.begin(), command.end());
    options.environment = environment;
    options.closeStdin = true;
    const CompletedRun run = runToCompletion(options, "", timeLimit);
    const std::string& word = command.front();
    if (!run.status.exited && run.status.signal == 0) return Error{Error::Kind::StartFailed, run.err};
    if (run.status != ExitStatus::withCode(0)) {
        return brokenReply(word, "ended with " + run.status.describe() + (run.out.empty() ? "" : ": " + run.out));
    }
    if (run.out.empty() || run.out.back() != '\n' || run.out.find('\n') != run.out.size() - 1) {
        return brokenReply(word, "the reply is not one line");
    }
    json reply = json::parse(run.out, nullptr, false);
    if (reply.is_discarded()) return brokenReply(word, "the reply is not JSON: " + run.out.substr(0, run.out.size() - 1));
    return reply;
}

// Runs a command that answers in the "success" shape; its reply when it succeeded.
Result<json> runSuccessCommand(const std::string& helperPath, const std::map<std::string, std::string>& environment,
                               std::chrono::milliseconds timeLimit, const std::vector<std::string>& command) {
    const Result<json> reply = runCommand(helperPath, environment, timeLimit, command);
    if (!reply) return reply.error();
    return successReply(command.front(), *reply);
}

}  // namespace

Result<std::vector<Device>> DeviceHelper::listDevices() const {
    const Result<json> reply = runCommand(helperPath, environment, timeLimit, {"list"});
    if (!reply) return reply.error();
    if (!reply->is_array()) return brokenReply("list", "not an array: " + reply->dump());
    std::vector<Device> devices;
    for (const json& entry : *reply) {
        if (!entry.is_object() || !entry.contains("id") || !isDeviceId(entry["id"]) || !isString(entry, "name") ||
            !isString(entry, "uid")) {
            return brokenReply("list", "an entry that is not a device: " + entry.dump());
        }
        devices.push_back({entry["id"].get<std::uint32_t>(), entry["name"], entry["uid"]});
    }
    return devices;
}

Result<DeviceIdentity> DeviceHelper::defaultInput() const {
    const Result<json> succeeded = runSuccessCommand(helperPath, environment, timeLimit, {"get-input-default"});
    if (!succeeded) return succeeded.error();
    return identityOf("get-input-default", *succeeded);
}

Result<> DeviceHelper::setDefaultInput(const std::string& uid) const {
    const Result<json> succeeded = runSuccessCommand(helperPath, environment, timeLimit, {"set-input-default", uid});
    if (!succeeded) return succeeded.error();
    return {};
}

Result<DeviceIdentity> DeviceHelper::realMicrophone() const {
    const Result<json> reply = runCommand(helperPath, environment, timeLimit, {"get-real-mic"});
    if (!reply) return reply.error();
    if (!reply->is_object()) return brokenReply("get-real-mic", "not an object: " + reply->dump());
    if (reply->contains("error")) return failureOf("get-real-mic", *reply);
    return identityOf("get-real-mic", *reply);
}

Result<std::uint32_t> DeviceHelper::createVirtualMic(const std::string& loopbackUid) const {
    const Result<json> succeeded = runSuccessCommand(helperPath, environment, timeLimit, {"create", loopbackUid});
    if (!succeeded) return succeeded.error();
    if (!succeeded->contains("deviceId") || !isDeviceId((*succeeded)["deviceId"])) {
        return brokenReply("create", "no deviceId: " + succeeded->dump());
    }
    return (*succeeded)["deviceId"].get<std::uint32_t>();
}

Result<> DeviceHelper::destroyVirtualMic() const {
    const Result<json> succeeded = runSuccessCommand(helperPath, environment, timeLimit, {"destroy"});
    if (!succeeded) return succeeded.error();
    return {};
}

Result<VirtualMicStatus> DeviceHelper::virtualMicStatus() const {
    const Result<json> reply = runCommand(helperPath, environment, timeLimit, {"status"});
    if (!reply) return reply.error();
    if (!reply->is_object() || !reply->contains("exists") || !(*reply)["exists"].is_boolean()) {
        return brokenReply("status", "no \"exists\" member: " + reply->dump());
    }
    VirtualMicStatus status;
    status.exists = (*reply)["exists"];
    if (!status.exists) return status;
    if (!reply->contains("deviceId") || !isDeviceId((*reply)["deviceId"]) || !reply->contains("subDevices") ||
        !(*reply)["subDevices"].is_array() || !isString(*reply, "mainSubDevice")) {
        return brokenReply("status", "an incomplete status: " + reply->dump());
    }
    status.deviceId = (*reply)["deviceId"].get<std::uint32_t>();
    for (const json& uid : (*reply)["subDevices"]) {
        if (!uid.is_string()) return brokenReply("status", "a sub-device that is not a UID: " + uid.dump());
        status.subDevices.push_back(uid);
    }
    status.mainSubDevice = (*reply)["mainSubDevice"];
    return status;
}

}  // namespace zentavo::client
