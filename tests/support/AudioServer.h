#pragma once
// A private PipeWire server for tests (scripts/audio-server.sh): the one the suite's fixture
// started, or one of a test's own; programs run against it, and the server's own tools to check
// what the helper did.

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "RunToCompletion.h"

namespace zentavo::testing {

class AudioServer {
public:
    // The server the suite's fixture started (its folder in ZENTAVO_TEST_AUDIO_SERVER); null
    // when this run has none.
    static const AudioServer* suiteServer();
    // The same, for tests that run only through CTest: they fail without it.
    static const AudioServer& suite();
    // A server of this test's own in a temporary folder, stopped when it is destroyed; null (and a
    // test failure) when it cannot start.
    static std::unique_ptr<AudioServer> startOwn();
    ~AudioServer();
    AudioServer(const AudioServer&) = delete;
    AudioServer& operator=(const AudioServer&) = delete;

    // Options to run `arguments` (program first) against this server, and only it.
    client::ChildOptions options(std::vector<std::string> arguments) const;
    client::CompletedRun run(std::vector<std::string> arguments) const;
    // ZentavoMicHelper with `arguments`.
    client::CompletedRun helper(std::vector<std::string> arguments) const;
    // The server's objects as pw-dump shows them.
    nlohmann::json dump() const;
    // The value of an entry of the "default" metadata ("default.audio.source", ...), as its name.
    std::optional<std::string> defaultName(const std::string& key) const;
    // A player: pw-play of `file` on this server.
    std::optional<client::ChildProcess> play(const std::filesystem::path& file,
                                             const std::vector<std::string>& options = {}) const;
    // The processes that make up the server (its own servers only).
    std::vector<pid_t> processes() const;
    const std::filesystem::path& folder() const { return directory; }

private:
    AudioServer(std::filesystem::path directory, bool own);

    std::filesystem::path directory;
    bool own;
    std::map<std::string, std::string> environment;
};

// Polls `condition` every 50 ms for up to `limit`; whether it came true.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(3));

// The objects of `dump` of one type ("Node", "Link", ...), and the node named `name`.
std::vector<nlohmann::json> objectsOfType(const nlohmann::json& dump, const std::string& type);
std::optional<nlohmann::json> nodeNamed(const nlohmann::json& dump, const std::string& name);
// The playback (or other `mediaClass`) stream of process `pid`: a stream node of a client of that
// process.
std::optional<nlohmann::json> streamOf(const nlohmann::json& dump, pid_t pid,
                                       const std::string& mediaClass = "Stream/Output/Audio");
// Whether a link runs from any port of node `from` to any port of node `to`.
bool linked(const nlohmann::json& dump, std::uint32_t from, std::uint32_t to);
// The entries of the "default" metadata about one object (a stream's targets, say), as pw-dump
// shows them.
nlohmann::json metadataAbout(const nlohmann::json& dump, std::uint32_t subject);

// Writes a sine tone to a 32-bit float WAV file with `channels` identical channels.
void writeToneWav(const std::filesystem::path& file, double frequency, int rate, int channels, double seconds,
                  double amplitude);

}  // namespace zentavo::testing
