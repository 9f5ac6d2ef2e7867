/*
 * Runs programs against a private PipeWire server and reads back what they did there. An instance
 * either borrows the server the suite already started or starts and stops its own through the
 * server script, and both kinds hand their stored environment to each child. Checks follow one
 * path: a pw-dump run is parsed into JSON, and the free functions below pick objects out of that
 * snapshot. A snapshot does not change, so waiting for a state means taking a new dump inside the
 * condition given to the polling function.
 */
#include "AudioServer.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <numbers>
#include <set>
#include <thread>

#include "HelperPaths.h"
#include "ServerEnvironment.h"

namespace zentavo::testing {

namespace {

using nlohmann::json;

// The program's path: a bare name is looked up in PATH, as a shell would.
std::string programPath(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/bin:/bin";
    // The bound is inclusive so that an empty last entry is still tried; an empty entry makes the
    // candidate relative to the current folder. With "/a:/b", the first pass takes "/a" and moves
    // start to 3, the second takes "/b" and moves it to 6, past the size of 5, which ends the
    // loop.
    for (std::size_t start = 0; start <= folders.size();) {
        const std::size_t end = std::min(folders.find(':', start), folders.size());
        const std::filesystem::path candidate = std::filesystem::path(folders.substr(start, end - start)) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        start = end + 1;
    }
    return name;
}

}  // namespace

// The parameter has been moved from by the time the environment is read, hence this->directory. It
// also relies on the member directory being declared before environment.
AudioServer::AudioServer(std::filesystem::path directory, bool own)
    : directory(std::move(directory)), own(own), environment(tools::readServerEnvironment(this->directory / "environment")) {}

const AudioServer* AudioServer::suiteServer() {
    // Worked out once per process, so later changes to the variable have no effect. The object is
    // never deleted, and own is false, so this process does not stop the shared server.
    static const AudioServer* const server = []() -> const AudioServer* {
        const char* folder = std::getenv("ZENTAVO_TEST_AUDIO_SERVER");
        if (!folder || !*folder || !std::filesystem::exists(std::filesystem::path(folder) / "environment")) return nullptr;
        return new AudioServer(folder, false);
    }();
    return server;
}

const AudioServer& AudioServer::suite() {
    const AudioServer* shared = suiteServer();
    if (!shared) throw std::runtime_error("no private audio server: run the suite through CTest");
    return *shared;
}

std::unique_ptr<AudioServer> AudioServer::startOwn() {
    // mkdtemp replaces the XXXXXX in place, so from here on pattern holds the real folder's name.
    std::string pattern = (std::filesystem::temp_directory_path() / "zentavo-server-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        ADD_FAILURE() << "no temporary folder";
        return nullptr;
    }
    const client::CompletedRun started = client::runToCompletion(
        client::ChildOptions::command({"/bin/bash", AUDIO_SERVER_SCRIPT, "start", pattern}), "");
    if (started.status != client::ExitStatus::withCode(0)) {
        ADD_FAILURE() << "the audio server did not start: " << started.err;
        std::filesystem::remove_all(pattern);
        return nullptr;
    }
    // The constructor is private, which rules out std::make_unique.
    return std::unique_ptr<AudioServer>(new AudioServer(pattern, true));
}

AudioServer::~AudioServer() {
    if (!own) return;
    // The server is stopped before its folder goes, as the stop command is given that folder. The
    // error_code overload keeps a failed removal from throwing out of the destructor.
    client::runToCompletion(client::ChildOptions::command({"/bin/bash", AUDIO_SERVER_SCRIPT, "stop", directory.string()}), "");
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
}

client::ChildOptions AudioServer::options(std::vector<std::string> arguments) const {
    // The lookup uses this process's PATH, not the one in the server's environment.
    if (!arguments.empty()) arguments[0] = programPath(arguments[0]);
    client::ChildOptions options = client::ChildOptions::command(std::move(arguments));
    options.environment = environment;
    options.unsetEnvironment = {"ZENTAVO_AUDIO_SIM", "ZENTAVO_AUDIO_SIM_LOG", "ZENTAVO_AUDIO_BACKEND", "PIPEWIRE_REMOTE",
                                "PIPEWIRE_RUNTIME_DIR"};
    options.closeStdin = true;
    return options;
}

client::CompletedRun AudioServer::run(std::vector<std::string> arguments) const {
    return client::runToCompletion(options(std::move(arguments)), "", std::chrono::seconds(20));
}

client::CompletedRun AudioServer::helper(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), MIC_HELPER);
    return run(std::move(arguments));
}

json AudioServer::dump() const {
    const client::CompletedRun dumped = run({"pw-dump"});
    EXPECT_EQ(dumped.status, client::ExitStatus::withCode(0)) << dumped.err;
    // With exceptions off, bad output gives a discarded value, which objectsOfType treats as
    // holding no objects.
    return json::parse(dumped.out, nullptr, false);
}

std::optional<std::string> AudioServer::defaultName(const std::string& key) const {
    // objectsOfType returns copies, so the temporary dump may be gone while the loop runs.
    for (const json& metadata : objectsOfType(dump(), "Metadata")) {
        if (metadata["props"].value("metadata.name", "") != "default") continue;
        for (const json& entry : metadata["metadata"]) {
            // Subject 0 holds the server-wide defaults; the fallback of -1 keeps an entry without
            // a subject from matching.
            if (entry.value("subject", -1) == 0 && entry.value("key", "") == key && entry["value"].is_object()) {
                return entry["value"].value("name", "");
            }
        }
    }
    return std::nullopt;
}

std::optional<client::ChildProcess> AudioServer::play(const std::filesystem::path& file,
                                                      const std::vector<std::string>& playOptions) const {
    std::vector<std::string> arguments = {"pw-play"};
    arguments.insert(arguments.end(), playOptions.begin(), playOptions.end());
    arguments.push_back(file.string());
    std::string error;
    std::optional<client::ChildProcess> player = client::ChildProcess::start(options(arguments), error);
    if (!player) ADD_FAILURE() << error;
    return player;
}

std::vector<pid_t> AudioServer::processes() const {
    std::vector<pid_t> pids;
    // One line a process: its PID first (then what identifies it: its start time and the boot).
    std::ifstream in(directory / "pids");
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        if (pid_t pid = 0; fields >> pid) pids.push_back(pid);
    }
    return pids;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so it runs at least once even with a limit of
    // zero. The call can outlast the limit by one sleep and the time the condition takes.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

json metadataAbout(const json& dump, std::uint32_t subject) {
    json entries = json::array();
    for (const json& metadata : objectsOfType(dump, "Metadata")) {
        if (metadata["props"].value("metadata.name", "") != "default") continue;
        for (const json& entry : metadata["metadata"]) {
            if (entry.value("subject", 0u) == subject) entries.push_back(entry);
        }
    }
    return entries;
}

std::vector<json> objectsOfType(const json& dump, const std::string& type) {
    std::vector<json> found;
    if (!dump.is_array()) return found;
    for (const json& object : dump) {
        if (object.value("type", "") == "PipeWire:Interface:" + type) found.push_back(object);
    }
    return found;
}

std::optional<json> nodeNamed(const json& dump, const std::string& name) {
    for (const json& node : objectsOfType(dump, "Node")) {
        if (node["info"]["props"].value("node.name", "") == name) return node;
    }
    return std::nullopt;
}

std::optional<json> streamOf(const json& dump, pid_t pid, const std::string& mediaClass) {
    // A node carries its client's id, so the process is first turned into the set of its clients,
    // of which it may have several.
    std::set<std::uint64_t> clients;
    for (const json& client : objectsOfType(dump, "Client")) {
        if (client["info"]["props"].value("application.process.id", 0) == pid) clients.insert(client["id"].get<std::uint64_t>());
    }
    for (const json& node : objectsOfType(dump, "Node")) {
        const json& props = node["info"]["props"];
        if (props.value("media.class", "") == mediaClass && clients.contains(props.value("client.id", 0u))) return node;
    }
    return std::nullopt;
}

bool linked(const json& dump, std::uint32_t from, std::uint32_t to) {
    for (const json& link : objectsOfType(dump, "Link")) {
        const json& info = link["info"];
        if (info.value("output-node-id", 0u) == from && info.value("input-node-id", 0u) == to) return true;
    }
    return false;
}

void writeToneWav(const std::filesystem::path& file, double frequency, int rate, int channels, double seconds,
                  double amplitude) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* out = sf_open(file.c_str(), SFM_WRITE, &info);
    // ASSERT_NE returns from this function only; the caller carries on unless it checks for the
    // failure.
    ASSERT_NE(out, nullptr) << sf_strerror(nullptr);
    const auto frames = static_cast<std::size_t>(seconds * rate);
    std::vector<float> samples(frames * static_cast<std::size_t>(channels));
    for (std::size_t n = 0; n < frames; ++n) {
        const auto value = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(n) / rate));
        // Samples are interleaved: with two channels, frame 3 fills indexes 6 and 7.
        for (int c = 0; c < channels; ++c) samples[n * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] = value;
    }
    // This call counts frames, not single samples, so the channel count must not be multiplied in.
    sf_writef_float(out, samples.data(), static_cast<sf_count_t>(frames));
    sf_close(out);
}

}  // namespace zentavo::testing
