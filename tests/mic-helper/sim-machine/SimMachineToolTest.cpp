// zentavo-sim-machine: the machine file it makes is one the helpers serve, and it never
// overwrites a machine that is there.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "HelperPaths.h"
#include "SimMachineTool.h"
#include "SimulatedMachine.h"

namespace zentavo::testing {
namespace {

using nlohmann::json;

TEST(SimMachineTool, InitWritesTheDemoMachineThatTheHelpersServe) {
    SimulatedMachine scratch(json::object());
    // The simulated machine only lends its folder here. The file must not be there yet, because
    // init refuses a path that exists.
    const std::string path = (scratch.folder() / "host-machine.json").string();
    std::ostringstream out, err;
    ASSERT_EQ(sim::runSimMachineTool({"init", path}, out, err), 0) << err.str();
    EXPECT_NE(out.str().find(path + ": the demo machine"), std::string::npos) << out.str();

    client::ChildOptions options = client::ChildOptions::command({MIC_HELPER, "list"});
    // The helper runs as a separate process and gets the new file through its environment, so this
    // checks the file as written to disk.
    options.environment = {{"ZENTAVO_AUDIO_SIM", path}};
    options.closeStdin = true;
    const client::CompletedRun run = client::runToCompletion(options, "");
    const json devices = replyOf(run);
    ASSERT_TRUE(devices.is_array()) << run.err;
    EXPECT_GE(devices.size(), 4u);
    EXPECT_EQ(run.err, "");
}

TEST(SimMachineTool, RefusesWhatItCannotOrMustNotWrite) {
    SimulatedMachine scratch(json::object());
    const std::string existing = (scratch.folder() / "existing.json").string();
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // tool looks at the file.
    std::ofstream(existing) << "{\"devices\": []}\n";
    struct Case {
        std::vector<std::string> arguments;
        int status;
        const char* says;
    };
    // Status 1 goes with a well-formed command whose file cannot be made, status 2 with arguments
    // that are no command, including an empty path.
    const std::vector<Case> cases = {
        {{"init", existing}, 1, "exists already"},
        {{"init", (scratch.folder() / "no-folder" / "m.json").string()}, 1, "cannot be written"},
        {{"init"}, 2, "usage:"},
        {{"init", ""}, 2, "usage:"},
        {{"make", existing}, 2, "usage:"},
        {{}, 2, "usage:"},
    };
    for (const Case& c : cases) {
        std::ostringstream out, err;
        EXPECT_EQ(sim::runSimMachineTool(c.arguments, out, err), c.status) << err.str();
        EXPECT_NE(err.str().find(c.says), std::string::npos) << err.str();
    }
    // Read after all the cases have run, so it also covers the unknown command that names this
    // file.
    std::ifstream kept(existing);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "{\"devices\": []}\n") << "never overwritten";
}

}  // namespace
}  // namespace zentavo::testing
