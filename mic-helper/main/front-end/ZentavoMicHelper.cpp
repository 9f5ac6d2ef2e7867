#include "ZentavoMicHelper.h"

#include <array>
#include <string_view>

#include "CaptureCommand.h"
#include "DeviceCommands.h"
#include "ReplyOutput.h"
#include "zentavo/protocol/DeviceReplies.h"

namespace zentavo::mic {

namespace {

using Handler = int (*)(const Arguments&, const HelperSettings&);

struct Command {
    std::string_view word;
    Handler handler;
};

// A device command that needs nothing but its word.
template <void (*command)()>
int plainCommand(const Arguments&, const HelperSettings&) {
    command();
    return EXIT_OK;
}

// Compared in this order, exactly and case-sensitively; the first match runs.
constexpr auto COMMANDS = std::to_array<Command>({
    {protocol::LIST_COMMAND, plainCommand<listDevices>},
    {protocol::CREATE_COMMAND, [](const Arguments& arguments, const HelperSettings&) { return runCreateCommand(arguments); }},
    {protocol::DESTROY_COMMAND, plainCommand<destroyAggregate>},
    {protocol::STATUS_COMMAND, plainCommand<statusCheck>},
    {protocol::GET_INPUT_DEFAULT_COMMAND, plainCommand<getInputDefault>},
    {protocol::SET_INPUT_DEFAULT_COMMAND,
     [](const Arguments& arguments, const HelperSettings&) { return runSetInputCommand(arguments); }},
    {protocol::GET_REAL_MIC_COMMAND, plainCommand<getRealMic>},
    {protocol::CAPTURE_COMMAND, runCaptureCommand},
});

int argumentError(const std::string& message) {
    printReply(protocol::argumentErrorReply(message));
    return EXIT_FAILED;
}

}  // namespace

int ZentavoMicHelper::main(const Arguments& arguments, const HelperSettings& settings) {
    hw::chooseAudioSystem(settings.audio);
    if (arguments.size() < 2) return argumentError("usage: ZentavoMicHelper <command>");
    return runCommand(arguments, settings);
}

int runCommand(const Arguments& arguments, const HelperSettings& settings) {
    for (const Command& command : COMMANDS) {
        if (arguments[1] == command.word) return command.handler(arguments, settings);
    }
    return argumentError("unknown: " + arguments[1]);
}

int runCreateCommand(const Arguments& arguments) {
    if (arguments.size() < 3) return argumentError("create needs blackhole-uid");
    createAggregate(arguments[2]);
    return EXIT_OK;
}

int runSetInputCommand(const Arguments& arguments) {
    if (arguments.size() < 3) return argumentError("set-input-default needs uid");
    setInputDefault(arguments[2]);
    return EXIT_OK;
}

}  // namespace zentavo::mic
