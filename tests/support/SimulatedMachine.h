#pragma once
// A simulated machine of a test's own: a machine file and a call log in a temporary folder, and
// ZentavoMicHelper run against them.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "RunToCompletion.h"

namespace zentavo::testing {

class SimulatedMachine {
public:
    explicit SimulatedMachine(const nlohmann::json& machine);
    // A machine file holding exactly `content`, valid or not.
    explicit SimulatedMachine(const std::string& content);
    ~SimulatedMachine();
    SimulatedMachine(const SimulatedMachine&) = delete;
    SimulatedMachine& operator=(const SimulatedMachine&) = delete;

    // The options to run ZentavoMicHelper with `arguments` (after the program path) here.
    client::ChildOptions helperOptions(const std::vector<std::string>& arguments) const;
    client::CompletedRun run(const std::vector<std::string>& arguments) const;

    const std::filesystem::path& folder() const { return directory; }
    std::filesystem::path machinePath() const { return directory / "machine.json"; }
    nlohmann::json state() const;
    // Puts `content` at the machine's path the way tools must: a whole new file renamed over it.
    void replace(const nlohmann::json& content) const;
    std::vector<nlohmann::json> callLog() const;

private:
    std::filesystem::path directory;
};

// The one-line JSON reply of a run; a test failure (and null) unless stdout is exactly that.
nlohmann::json replyOf(const client::CompletedRun& run);

// A machine with the given devices and nothing else.
nlohmann::json machineWithDevices(const nlohmann::json& devices);

}  // namespace zentavo::testing
