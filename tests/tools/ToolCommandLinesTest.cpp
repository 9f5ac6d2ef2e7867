// The tools' command lines: what they refuse, they refuse with their usage and status 2, naming
// themselves, and nothing they are given makes them abort or eat the machine's memory.

#include <gtest/gtest.h>

#include <filesystem>

#include "RunToCompletion.h"

namespace zentavo::testing {
namespace {

using client::ExitStatus;

// Only builds the path and does not check that anything is there, so a caller that may name a tool
// this build lacks has to test for it first.
std::string tool(const char* name) { return (std::filesystem::path(ZENTAVO_TOOLS_DIR) / name).string(); }

// Runs each row's tool as a child process with empty input and compares its exit status and a
// fragment of its error output. One row expects 1 instead of 2: its command line is well formed,
// and it is the folder to measure that does not exist.
TEST(ToolCommandLines, ValuesBeyondWhatTheToolsDoAreRefusedWithTheUsage) {
    const std::string scene = (std::filesystem::temp_directory_path() / "zentavo-tool-scene").string();
    struct Case {
        // The program's path comes first. At least one argument must follow it, because the
        // failure messages below read arguments[1].
        std::vector<std::string> arguments;
        int status;
        // A fragment to find anywhere in the error output, so the rest of the wording may change
        // freely.
        const char* says;
    };
    // Several values sit just past a limit, such as 21 against "0 to 20", while 99999999999 does
    // not fit a 32-bit int at all. /dev/zero never ends, so that tool has to stop reading by
    // itself. The f.wav and m.wav rows need no such files, since zentavo-aec-host refuses its
    // arguments before it opens anything.
    const std::vector<Case> cases = {
        {{tool("zentavo-echo-scene"), "generate", scene, "--seconds", "1e300"}, 2, "out of range"},
        {{tool("zentavo-echo-scene"), "generate", scene, "--seconds", "1e7"}, 2, "out of range"},
        {{tool("zentavo-echo-scene"), "generate", scene, "--delay-ms", "1e300"}, 2, "out of range"},
        {{tool("zentavo-echo-scene"), "generate", scene, "--rt60", "1e9"}, 2, "out of range"},
        {{tool("zentavo-echo-scene"), "generate", scene, "--near-talk", "5", "2"}, 2, "out of range"},
        {{tool("zentavo-echo-scene"), "measure", "/no/such/folder", "x.wav"}, 1, "no echo scene here"},
        {{tool("zentavo-echo-scene"), "frobnicate", "x"}, 2, "unknown command"},
        {{tool("zentavo-raw-to-wav"), "/dev/zero", "/dev/null"}, 2, "more than 512 MiB"},
        {{tool("zentavo-raw-to-wav"), "/", "/dev/null"}, 2, "is a folder"},
        {{tool("zentavo-live-example"), "--seconds", "4"}, 2, "at least 6"},
        {{tool("zentavo-live-example"), "--profile", "loud"}, 2, "default|duplex"},
        {{tool("zentavo-live-example"), "--capture-delay-ms", "21"}, 2, "0 to 20"},
        {{tool("zentavo-aec-host"), "--far", "f.wav", "--mic", "m.wav", "--out", "o.wav", "--profile", "loud"}, 2, "default|duplex"},
        {{tool("zentavo-aec-host"), "--far", "f.wav", "--mic", "m.wav", "--out", "o.wav", "--capture-delay-ms", "99999999999"}, 2, "0 to 20"},
        {{tool("zentavo-bench-simulated-machine"), "--devices", "99999999999"}, 2, "usage"},
        {{tool("zentavo-bench-simulated-machine"), "--colour", "blue"}, 2, "usage"},
        {{tool("zentavo-bench-capture-pipeline"), "extra"}, 2, "usage"},
    };
    for (const Case& c : cases) {
        if (!std::filesystem::exists(c.arguments[0])) continue;  // a benchmark this build leaves out
        const client::CompletedRun run = client::runToCompletion(client::ChildOptions::command(c.arguments), "");
        EXPECT_EQ(run.status, ExitStatus::withCode(c.status)) << c.arguments[0] << " " << c.arguments[1] << ": " << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << c.arguments[0] << " " << c.arguments[1] << ": " << run.err;
    }
    // Removing a path that does not exist is no error, so this also works when every refusal left
    // nothing behind.
    std::filesystem::remove_all(scene);
    // Help that was asked for goes to standard output with status 0, whereas the refusals above
    // are looked for in the error output.
    for (const char* name : {"zentavo-echo-scene", "zentavo-raw-to-wav", "zentavo-aec-host", "zentavo-live-example"}) {
        const client::CompletedRun help = client::runToCompletion(client::ChildOptions::command({tool(name), "-h"}), "");
        EXPECT_EQ(help.status, ExitStatus::withCode(0)) << name;
        EXPECT_NE(help.out.find("usage: "), std::string::npos) << name;
    }
}

// Every installed tool, zentavo-sim-machine among them, answers --help and --version alone.
TEST(ToolCommandLines, EveryToolAnswersHelpAndVersion) {
    // There is no existence check here, unlike in the refusal rows: these five tools are expected
    // in every build.
    for (const char* name :
         {"zentavo-echo-scene", "zentavo-raw-to-wav", "zentavo-aec-host", "zentavo-live-example", "zentavo-sim-machine"}) {
        const client::CompletedRun help = client::runToCompletion(client::ChildOptions::command({tool(name), "--help"}), "");
        EXPECT_EQ(help.status, ExitStatus::withCode(0)) << name;
        EXPECT_NE(help.out.find("usage: "), std::string::npos) << name;
        const client::CompletedRun version = client::runToCompletion(client::ChildOptions::command({tool(name), "--version"}), "");
        EXPECT_EQ(version.status, ExitStatus::withCode(0)) << name << ": " << version.err;
        // Compares the whole output, so one extra line or a missing final newline fails the test.
        EXPECT_EQ(version.out, std::string(name) + " " + ZENTAVO_VERSION + "\n");
    }
}

}  // namespace
}  // namespace zentavo::testing
