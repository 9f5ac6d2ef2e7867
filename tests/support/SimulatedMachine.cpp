/*
 * Gives a test a private temporary folder with a machine file, and runs the helper with
 * environment variables that point at that file and at a call log beside it. The folder lives as
 * long as the object, so runs and reads of the state or log must happen before it is destroyed.
 */
#include "SimulatedMachine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "HelperPaths.h"

namespace zentavo::testing {

namespace {

std::filesystem::path makeTemporaryFolder() {
    // mkdtemp replaces the X's in place, so it needs this writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "zentavo-machine-XXXXXX").string();
    const char* made = ::mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr);
    return made ? std::filesystem::path(made) : std::filesystem::path();
}

}  // namespace

SimulatedMachine::SimulatedMachine(const nlohmann::json& machine) : SimulatedMachine(machine.dump(2)) {}

SimulatedMachine::SimulatedMachine(const std::string& content) : directory(makeTemporaryFolder()) {
    // The temporary stream closes at the end of the statement, so the content is on file before a
    // helper opens it.
    std::ofstream(machinePath()) << content;
}

SimulatedMachine::~SimulatedMachine() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(directory, ignored);
}

client::ChildOptions SimulatedMachine::helperOptions(const std::vector<std::string>& arguments) const {
    client::ChildOptions options = client::ChildOptions::command({MIC_HELPER});
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    options.environment = {{"ZENTAVO_AUDIO_SIM", machinePath().string()},
                           {"ZENTAVO_AUDIO_SIM_LOG", (directory / "calls.jsonl").string()}};
    options.closeStdin = true;
    return options;
}

client::CompletedRun SimulatedMachine::run(const std::vector<std::string>& arguments) const {
    return client::runToCompletion(helperOptions(arguments), "");
}

nlohmann::json SimulatedMachine::state() const {
    std::ifstream file(machinePath());
    // With exceptions off, a missing or malformed file gives a discarded value.
    return nlohmann::json::parse(file, nullptr, false);
}

void SimulatedMachine::replace(const nlohmann::json& content) const {
    const std::filesystem::path next = directory / "machine.next";
    std::ofstream(next) << content.dump(2);
    // The new file sits in the same folder, so the rename stays within one file system and a
    // reader sees either the old content or the new.
    std::filesystem::rename(next, machinePath());
}

std::vector<nlohmann::json> SimulatedMachine::callLog() const {
    std::vector<nlohmann::json> lines;
    std::ifstream file(directory / "calls.jsonl");
    for (std::string line; std::getline(file, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
}

nlohmann::json replyOf(const client::CompletedRun& run) {
    const std::string& out = run.out;
    // The first newline must also be the last character: "{}\n" passes, "{}" and "{}\n{}\n" do
    // not.
    if (out.empty() || out.back() != '\n' || out.find('\n') != out.size() - 1) {
        ADD_FAILURE() << "standard output is not one line: \"" << out << "\"";
        return nullptr;
    }
    nlohmann::json reply = nlohmann::json::parse(out, nullptr, false);
    if (reply.is_discarded()) ADD_FAILURE() << "not JSON: " << out;
    return reply;
}

nlohmann::json machineWithDevices(const nlohmann::json& devices) {
    return {{"devices", devices}, {"defaultInput", 0}, {"defaultOutput", 0}};
}

}  // namespace zentavo::testing
