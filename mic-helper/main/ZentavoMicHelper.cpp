/*
 * Dispatches the command line: main() checks that a command word is present, runCommand() finds it
 * in the table, and the handler checks its own operands. Missing or unknown words print a JSON
 * error and return EXIT_FAILED. The device commands return EXIT_OK even when the device operation
 * failed, so a caller must read the reply to learn the outcome.
 */
#include "ZentavoMicHelper.h"

#include <array>
#include <string_view>

#include "CaptureCommand.h"
#include "DeviceCommands.h"
#include "JsonReply.h"

namespace zentavo::mic {

namespace {

using Handler = int (*)(const Arguments&);

// The handler is a plain function pointer, so a lambda in the table cannot capture anything.
struct Command {
    std::string_view word;
    Handler handler;
};

// Compared in this order, exactly and case-sensitively; the first match runs.
constexpr std::array<Command, 8> COMMANDS = {{
    {"list", [](const Arguments&) { listDevices(); return EXIT_OK; }},
    {"create", runCreateCommand},
    {"destroy", [](const Arguments&) { destroyAggregate(); return EXIT_OK; }},
    {"status", [](const Arguments&) { statusCheck(); return EXIT_OK; }},
    {"get-input-default", [](const Arguments&) { getInputDefault(); return EXIT_OK; }},
    {"set-input-default", runSetInputCommand},
    {"get-real-mic", [](const Arguments&) { getRealMic(); return EXIT_OK; }},
    {"capture-incoming", runCaptureCommand},
}};

int argumentError(const std::string& message) {
    jsonPrint({{"error", message}});
    return EXIT_FAILED;
}

}  // namespace

int ZentavoMicHelper::main(const Arguments& arguments) {
    if (arguments.size() < 2) return argumentError("usage: ZentavoMicHelper <command>");
    return runCommand(arguments);
}

// Needs at least two arguments, since it reads arguments[1] without checking; main() makes sure of
// that.
int runCommand(const Arguments& arguments) {
    for (const Command& command : COMMANDS) {
        if (arguments[1] == command.word) return command.handler(arguments);
    }
    return argumentError("unknown: " + arguments[1]);
}

int runCreateCommand(const Arguments& arguments) {
    // Index 0 is the program and 1 the command, so the first operand needs a size of 3. Further
    // arguments are ignored.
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
