/*
 * Turns each audio-device request into one run of a helper program, and the helper's one-line JSON
 * reply into a typed result or an Error. A public method passes its command words to ask(), which
 * has runCommand() find the helper, run it and vet how it ended and the shape of its output. Only
 * a reply that gets through this reaches the protocol parser, and answerOf() then maps the
 * parser's outcome to a value or an error. The public methods finally move or copy protocol types
 * into the client's own. Nothing is kept between calls except the settings given to the
 * constructor.
 */
#include "zentavo/client/DeviceHelper.h"

#include <algorithm>
#include <string_view>

#include "HelperLines.h"
#include "RunToCompletion.h"
#include "zentavo/client/HelperLocation.h"
#include "zentavo/protocol/DeviceReplies.h"
#include "zentavo/protocol/JsonNesting.h"

namespace zentavo::client {

namespace {

// Exit statuses of a program that could not be run: not executable, not found, or its loader
// failed (a missing library, say).
constexpr int CANNOT_EXECUTE = 126, NOT_FOUND = 127;

std::string excerpt(const std::string& text) { return protocol::replyExcerpt(text); }

// Leaves the status 0 and the helper lines empty; a caller that has standard-error text to show
// adds it afterwards, as the exit-status check in runCommand() does.
Error brokenReply(std::string_view command, const std::string& why) {
    return {Error::Kind::BrokenReply, std::string(MIC_HELPER_NAME) + " " + std::string(command) + ": " + why, 0, {}};
}

// The value of a reply that the protocol's parser read, or the error that it stands for.
template <class T>
Result<T> answerOf(std::string_view command, protocol::DeviceReply<T> reply) {
    if (T* value = std::get_if<T>(&reply)) return std::move(*value);
    if (const auto* broken = std::get_if<protocol::BrokenReply>(&reply)) return brokenReply(command, broken->why);
    // With a value and a broken reply ruled out, a failure remains. One without a status becomes
    // NotFound; one with a status becomes PlatformStatus, which carries the number both in its
    // text and as a field.
    const protocol::DeviceFailure& failure = std::get<protocol::DeviceFailure>(reply);
    const std::string prefix = std::string(MIC_HELPER_NAME) + " " + std::string(command) + ": ";
    if (!failure.status) return Error{Error::Kind::NotFound, prefix + "not found", 0, {}};
    return Error{Error::Kind::PlatformStatus, prefix + "the platform refused with status " + std::to_string(*failure.status),
                 *failure.status, {}};
}

// The last lines of a standard-error text, without the final newline, each cut to the longest
// line the sessions keep (MAX_LINE_BYTES), as they cut theirs.
std::string lastLines(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    std::size_t cut = text.size();  // the newline before the lines kept so far
    for (std::size_t kept = 0; kept < KEPT_LINES; ++kept) {
        // The test for 0 matters: cut - 1 would wrap round to npos, and rfind would search the
        // whole text again from its end.
        const std::size_t newline = cut == 0 ? std::string::npos : text.rfind('\n', cut - 1);
        if (newline == std::string::npos) {
            cut = std::string::npos;
            break;
        }
        cut = newline;
    }
    std::string lines;
    std::size_t start = cut == std::string::npos ? 0 : cut + 1;
    // The bound is inclusive because the last line has no newline: its end is text.size(), and the
    // next start, one past that, stops the loop. Empty text passes through once and gives an empty
    // result.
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

// Runs one command and gives its one-line reply.
Result<std::string> runCommand(const std::string& helperPath, const std::map<std::string, std::string>& environment,
                               std::chrono::milliseconds timeLimit, const CancelToken& cancel,
                               const std::vector<std::string>& command) {
    // The command must hold at least its name; that first word labels every error below.
    const std::string& word = command.front();
    const Result<std::string> path = findHelper(MIC_HELPER_NAME, helperPath);
    if (!path) return path.error();
    ChildOptions options = ChildOptions::command({*path});
    options.arguments.insert(options.arguments.end(), command.begin(), command.end());
    options.environment = environment;
    options.closeStdin = true;
    // A kill at the time limit then also ends whatever processes the helper started.
    options.ownProcessGroup = true;
    if (const std::optional<std::string> misuse = spawnMisuse(options)) {
        return Error{Error::Kind::Misuse, std::string(MIC_HELPER_NAME) + " " + word + ": " + *misuse, 0, {}};
    }
    const std::string prefix = std::string(MIC_HELPER_NAME) + " " + word + ": ";
    if (cancel.cancelled()) return Error{Error::Kind::Stopped, prefix + "cancelled before it ran", 0, {}};
    const CompletedRun run = runToCompletion(options, "", timeLimit, MAX_REPLY_BYTES, cancel);
    const std::string lines = lastLines(run.err);
    // Neither an exit nor a signal means that no child ran, and run.err then holds the reason
    // instead of helper output.
    if (!run.status.exited && run.status.signal == 0) return Error{Error::Kind::StartFailed, prefix + run.err, 0, {}};
    if (run.cancelled) return Error{Error::Kind::Stopped, prefix + "cancelled while it ran", 0, lines};
    if (run.timedOut) {
        return Error{Error::Kind::TimedOut, prefix + "no reply within " + millisecondsText(timeLimit), 0, lines};
    }
    if (run.outOverflowed) return brokenReply(word, "a reply larger than " + std::to_string(MAX_REPLY_BYTES) + " bytes");
    // Both conditions count: a 126 or 127 that comes with output is from a program that did run,
    // so it falls through to the broken-reply case below.
    if (run.out.empty() && (run.status == ExitStatus::withCode(CANNOT_EXECUTE) || run.status == ExitStatus::withCode(NOT_FOUND))) {
        return Error{Error::Kind::StartFailed, prefix + "could not run (" + run.status.describe() + ")" + (lines.empty() ? "" : ": " + lines),
                     0, lines};
    }
    if (run.status != ExitStatus::withCode(0)) {
        Error error = brokenReply(word, "ended with " + run.status.describe() + (run.out.empty() ? "" : ": " + excerpt(run.out)));
        error.helperLines = lines;
        return error;
    }
    // Even with exit status 0 and a well-formed reply, any standard-error text other than newlines
    // makes the command fail here.
    if (!lines.empty()) {
        return Error{Error::Kind::PlatformUnavailable, prefix + "the audio system could not be used: " + lines, 0, lines};
    }
    // The first newline must also be the last byte: "{}\n" has it at 2, which is size 3 minus 1,
    // while "{}\n{}\n" has it at 2 with size 6 and is refused.
    if (run.out.empty() || run.out.back() != '\n' || run.out.find('\n') != run.out.size() - 1) {
        return brokenReply(word, "the reply is not one line");
    }
    if (run.out.find('\0') != std::string::npos) return brokenReply(word, "the reply holds a NUL byte");
    // Depth is checked before the reply is handed to the parser, so the parser never sees nesting
    // beyond the limit.
    if (protocol::jsonNestingDepth(run.out, MAX_REPLY_NESTING) > MAX_REPLY_NESTING) {
        return brokenReply(word, "the reply nests deeper than " + std::to_string(MAX_REPLY_NESTING) + " levels");
    }
    return run.out;
}
// The helper a command runs in, and how.
struct HelperRun {
    // The references point at the DeviceHelper's members, so a HelperRun must not outlive the call
    // it is built for; the methods below pass it only as a temporary.
    const std::string& helperPath;
    const std::map<std::string, std::string>& environment;
    std::chrono::milliseconds timeLimit;
    const CancelToken& cancel;
};

// Runs one command and reads its reply with `parse`.
template <class T>
Result<T> ask(const HelperRun& helper, const std::vector<std::string>& command,
              protocol::DeviceReply<T> (*parse)(std::string_view)) {
    const Result<std::string> reply = runCommand(helper.helperPath, helper.environment, helper.timeLimit, helper.cancel, command);
    if (!reply) return reply.error();
    // The parser gets a view into `reply`, which stays alive until the answer has been built.
    return answerOf(command.front(), parse(*reply));
}

}  // namespace

Result<std::vector<Device>> DeviceHelper::listDevices() const {
    Result<std::vector<protocol::ListedDevice>> listed =
        ask({helperPath, environment, timeLimit, cancel}, {std::string(protocol::LIST_COMMAND)}, protocol::parseListReply);
    if (!listed) return listed.error();
    std::vector<Device> devices;
    for (protocol::ListedDevice& device : *listed) devices.push_back({device.id, std::move(device.name), std::move(device.uid)});
    return devices;
}

Result<DeviceIdentity> DeviceHelper::defaultInput() const {
    Result<protocol::DeviceIdentity> device =
        ask({helperPath, environment, timeLimit, cancel}, {std::string(protocol::GET_INPUT_DEFAULT_COMMAND)}, protocol::parseDefaultInputReply);
    if (!device) return device.error();
    return DeviceIdentity{device->uid, device->name};
}

// The uid travels as an argument of its own, so spaces or quotes in it need no escaping; one that
// holds a NUL byte is refused as Misuse before anything runs.
Result<> DeviceHelper::setDefaultInput(const std::string& uid) const {
    const Result<protocol::Succeeded> done =
        ask({helperPath, environment, timeLimit, cancel}, {std::string(protocol::SET_INPUT_DEFAULT_COMMAND), uid}, protocol::parseSucceededReply);
    if (!done) return done.error();
    return {};
}

Result<DeviceIdentity> DeviceHelper::realMicrophone() const {
    Result<protocol::DeviceIdentity> device =
        ask({helperPath, environment, timeLimit, cancel}, {std::string(protocol::GET_REAL_MIC_COMMAND)}, protocol::parseRealMicReply);
    if (!device) return device.error();
    return DeviceIdentity{device->uid, device->name};
}

Result<std::uint32_t> DeviceHelper::createVirtualMic(const std::string& loopbackUid) const {
    return ask({helperPath, environment, timeLimit, cancel}, {std::string(protocol::CREATE_COMMAND), loopbackUid}, protocol::parseCreatedReply);
}

Result<> DeviceHelper::destroyVirtualMic() const {
    const Result<protocol::Succeeded> done =
        ask({helperPath, environment, timeLimit, cancel}, {std::string(protocol::DESTROY_COMMAND)}, protocol::parseSucceededReply);
    if (!done) return done.error();
    return {};
}

Result<VirtualMicStatus> DeviceHelper::virtualMicStatus() const {
    Result<std::optional<protocol::VirtualMicState>> state =
        ask({helperPath, environment, timeLimit, cancel}, {std::string(protocol::STATUS_COMMAND)}, protocol::parseStatusReply);
    if (!state) return state.error();
    VirtualMicStatus status;
    // There are two layers here: the Result says whether the command worked, the optional inside
    // it whether a virtual microphone was reported. Its absence is a success and gives the default
    // status.
    if (!*state) return status;
    status.exists = true;
    status.deviceId = (*state)->deviceId;
    status.subDevices = std::move((*state)->subDevices);
    status.mainSubDevice = std::move((*state)->mainSubDevice);
    return status;
}

}  // namespace zentavo::client
