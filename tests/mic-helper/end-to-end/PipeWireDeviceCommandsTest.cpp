// The device commands on a real PipeWire server (the suite's private one), each result checked
// through the server's own tools rather than through the helper.

#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <utility>
#include <numbers>
#include <thread>

#include "AudioServer.h"
#include "HelperPaths.h"
#include "SimulatedMachine.h"
#include "ToneMeasure.h"

namespace zentavo::testing {
namespace {

using nlohmann::json;
using client::ExitStatus;
using Clock = std::chrono::steady_clock;

// The number the helper puts in "error" when it refuses a request it understood: choosing a sink
// as the input, or creating a virtual microphone while one exists. A device that is not found gets
// the string "not_found" instead, so a reply's "error" may be a number or a string.
constexpr std::int64_t NOPE = 1852797029;
// The number in the reply to "create" when no server can be reached. The capture's error line
// further down carries the same number as plain text, so the two have to be changed together.
constexpr std::int64_t STOP = 1937010544;
// Compared as whole strings, so streams such as "Stream/Output/Audio" do not count as devices.
const std::vector<std::string> DEVICE_CLASSES = {"Audio/Sink", "Audio/Sink/Virtual", "Audio/Source", "Audio/Source/Virtual",
                                                 "Audio/Duplex"};

// One server is shared by the tests of the fixture below, so whatever a test changes (default
// source, virtual microphone, extra sinks) is still there for the next one unless the test puts it
// back.
const AudioServer& server() { return AudioServer::suite(); }

// The clients of WirePlumber's daemon, as pw-dump shows them (0.4 has two, 0.5 one).
std::vector<json> sessionManagerClients(const json& dump) {
    std::vector<json> clients;
    for (const json& client : objectsOfType(dump, "Client")) {
        if (client["info"]["props"].value("wireplumber.daemon", false)) clients.push_back(client);
    }
    return clients;
}

// Whether the session manager copes with passive links to a virtual microphone: WirePlumber from
// 0.5 on, which gives its version on its client ("0.5.8"); 0.4 gives none (and crashed, a
// segmentation fault in libwireplumber, when such microphones were made and removed).
bool passiveLinksAllowed(const json& dump) {
    for (const json& client : sessionManagerClients(dump)) {
        const std::string version = client["info"]["props"].value("application.version", "");
        unsigned major = 0, minor = 0;
        if (std::sscanf(version.c_str(), "%u.%u", &major, &minor) == 2 && std::make_pair(major, minor) >= std::make_pair(0u, 5u)) {
            return true;
        }
    }
    return false;
}

// Whether each link from node `from` to node `to` is passive, in the links' order.
std::vector<bool> linkPassivity(const json& dump, std::uint32_t from, std::uint32_t to) {
    std::vector<bool> passive;
    for (const json& link : objectsOfType(dump, "Link")) {
        const json& info = link["info"];
        if (info.value("output-node-id", 0u) != from || info.value("input-node-id", 0u) != to) continue;
        passive.push_back(info["props"].value("link.passive", false));
    }
    return passive;
}

class PipeWireDevices : public ::testing::Test {
protected:
    // The reply is ignored on purpose: usually there is nothing to destroy and the helper answers
    // "not_found", which is no failure here.
    void SetUp() override {
        // A virtual microphone left by a failed run would change what the tests see.
        server().helper({"destroy"});
    }
};

TEST_F(PipeWireDevices, ListAndDefaultsAreTheServers) {
    const json dump = server().dump();
    std::vector<json> devices;
    for (const json& node : objectsOfType(dump, "Node")) {
        const json& props = node["info"]["props"];
        if (std::find(DEVICE_CLASSES.begin(), DEVICE_CLASSES.end(), props.value("media.class", "")) != DEVICE_CLASSES.end()) {
            devices.push_back(node);
        }
    }
    // JSON arrays are equal only in the same order, so this also fixes the order of the helper's
    // list. Serials are used because PipeWire gives the id of a removed object to a new one, while
    // a serial is not used again.
    std::sort(devices.begin(), devices.end(), [](const json& a, const json& b) {
        return a["info"]["props"]["object.serial"].get<std::uint64_t>() < b["info"]["props"]["object.serial"].get<std::uint64_t>();
    });
    json expected = json::array();
    for (const json& node : devices) {
        const json& props = node["info"]["props"];
        expected.push_back({{"id", node["id"]}, {"name", props["node.description"]}, {"uid", props["node.name"]}});
    }
    // Two empty lists would compare equal, so the count is settled before the helper's list is
    // looked at. It also catches a device that another test left behind.
    ASSERT_EQ(expected.size(), 4u) << "the private server's four devices";
    EXPECT_EQ(replyOf(server().helper({"list"})), expected);

    const std::optional<std::string> source = server().defaultName("default.audio.source");
    ASSERT_EQ(source, "test-builtin-mic");
    EXPECT_EQ(replyOf(server().helper({"get-input-default"})),
              json({{"success", true}, {"uid", "test-builtin-mic"}, {"name", "Built-in Microphone"}}));
    EXPECT_EQ(replyOf(server().helper({"get-real-mic"})), json({{"uid", "test-builtin-mic"}, {"name", "Built-in Microphone"}}));
}

TEST_F(PipeWireDevices, ANameThatIsNotUtf8IsListedWithItsBadBytesReplaced) {
    // pactl prints the new module's index and a newline; the index is the only handle for
    // unloading it later. The bytes ff and fe occur nowhere in valid UTF-8.
    const std::string module =
        server().run({"pactl", "load-module", "module-null-sink", "sink_name=zentavo-test-bad-name",
                      "sink_properties=device.description=Bad\xff\xfeName"}).out;
    ASSERT_FALSE(module.empty());
    const auto reply = server().helper({"list"});
    // Unloaded before the reply is checked, since a failed ASSERT returns at once and would leave
    // a fifth device for the other tests. The newline is cut off the index first.
    server().run({"pactl", "unload-module", module.substr(0, module.find('\n'))});
    const json devices = replyOf(reply);
    ASSERT_TRUE(devices.is_array()) << reply.out;
    const auto bad = std::find_if(devices.begin(), devices.end(),
                                  [](const json& device) { return device.value("uid", "") == "zentavo-test-bad-name"; });
    ASSERT_NE(bad, devices.end()) << reply.out;
    // One replacement character for each bad byte: two bytes in, two U+FFFD out, and the letters
    // around them untouched.
    EXPECT_EQ((*bad)["name"], "Bad\uFFFD\uFFFDName");
    EXPECT_GT(devices.size(), 4u) << "every other device is still listed";
}

TEST_F(PipeWireDevices, SetInputDefaultChangesTheServersDefault) {
    EXPECT_EQ(replyOf(server().helper({"set-input-default", "test-usb-mic"})), json({{"success", true}}));
    // The configured default is what was asked for and must be there as soon as the helper has
    // replied. The default in effect is set by the session manager in its own time, so the next
    // check polls for it.
    EXPECT_EQ(server().defaultName("default.configured.audio.source"), "test-usb-mic");
    EXPECT_TRUE(eventually([] { return server().defaultName("default.audio.source") == "test-usb-mic"; }));
    EXPECT_EQ(server().run({"pactl", "get-default-source"}).out, "test-usb-mic\n");

    // A sink cannot record; a UID that no device has is not found. The default stays.
    EXPECT_EQ(replyOf(server().helper({"set-input-default", "test-loopback"})), json({{"success", false}, {"error", NOPE}}));
    EXPECT_EQ(replyOf(server().helper({"set-input-default", "Test-USB-Mic"})), json({{"success", false}, {"error", "not_found"}}));
    EXPECT_EQ(server().defaultName("default.audio.source"), "test-usb-mic");

    // Puts the shared server back as the other tests expect it: the list test needs
    // "test-builtin-mic" as the default source.
    EXPECT_EQ(replyOf(server().helper({"set-input-default", "test-builtin-mic"})), json({{"success", true}}));
    EXPECT_TRUE(eventually([] { return server().defaultName("default.audio.source") == "test-builtin-mic"; }));
}

// The session manager lets a sink's monitor be the default source; no device records there (a
// sink has no input), so there is no default input to answer, rather than a sink that setting
// the default input to then refuses.
TEST_F(PipeWireDevices, ASinksMonitorAsTheDefaultSourceIsNoDefaultInput) {
    const auto configureSource = [](const std::string& name) {
        server().run({"pw-metadata", "-n", "default", "0", "default.configured.audio.source", "{ \"name\": \"" + name + "\" }",
                      "Spa:String:JSON"});
        return eventually([&] { return server().defaultName("default.audio.source") == name; });
    };
    ASSERT_TRUE(configureSource("test-speakers"));
    const client::CompletedRun answered = server().helper({"get-input-default"});
    EXPECT_TRUE(configureSource("test-builtin-mic")) << "the default source given back";
    EXPECT_EQ(json::parse(answered.out, nullptr, false), json({{"success", false}, {"error", "not_found"}})) << answered.out;
}

// The five creators are all started before any is waited for, so their checks for an existing
// microphone can overlap. Ten rounds give a race more chances to show.
TEST_F(PipeWireDevices, CreatesAtTheSameTimeMakeOneVirtualMicrophone) {
    for (int round = 0; round < 10; ++round) {
        std::vector<std::optional<client::ChildProcess>> creators;
        for (int i = 0; i < 5; ++i) {
            std::string error;
            creators.push_back(client::ChildProcess::start(server().options({MIC_HELPER, "create", "test-loopback"}), error));
            ASSERT_TRUE(creators.back()) << error;
        }
        int made = 0;
        for (std::optional<client::ChildProcess>& creator : creators) {
            std::string reply;
            char chunk[256];
            // A reply may arrive in pieces, so it is read until the creator closes its end of the
            // pipe, and only then is the process waited for.
            for (ssize_t got; (got = ::read(creator->stdoutFd(), chunk, sizeof chunk)) > 0;) reply.append(chunk, static_cast<std::size_t>(got));
            creator->wait();
            const json answer = json::parse(reply, nullptr, false);
            if (answer.value("success", false)) ++made;
            else EXPECT_EQ(answer, json({{"success", false}, {"error", NOPE}})) << reply;
        }
        EXPECT_EQ(made, 1) << "round " << round;
        // Counted on the server as well, because the replies alone would not show a second node
        // made by a creator that reported failure.
        int nodes = 0;
        for (const json& node : objectsOfType(server().dump(), "Node")) {
            nodes += node["info"]["props"].value("node.name", "") == "com.zentavo.virtual-mic" ? 1 : 0;
        }
        EXPECT_EQ(nodes, 1) << "round " << round;
        // Destroys until the helper finds nothing more. After a good round that is one success and
        // one "not_found"; after a bad one it clears the duplicates too, so the next round starts
        // from none.
        while (replyOf(server().helper({"destroy"})).value("success", false)) {
        }
    }
}

// The state pw-dump gives a node ("running", "idle", "suspended", ...), empty when there is none.
std::string stateOf(const json& dump, const std::string& name) {
    const std::optional<json> node = nodeNamed(dump, name);
    return node ? (*node)["info"].value("state", "") : "";
}

// Virtual microphones recorded, then left alone and removed, one after another, leave the session
// manager running, with links as passive as it copes with. WirePlumber suspends a node a while
// (5 s) after it goes idle; Debian 12's (0.4.13) crashed when that node had been removed
// meanwhile, and with passive links a virtual microphone goes idle as its recorder stops.
TEST_F(PipeWireDevices, VirtualMicrophonesRecordedAndRemovedLeaveTheSessionManagerRunning) {
    constexpr int ROUNDS = 4;
    constexpr auto SUSPEND_WAIT = std::chrono::seconds(15);
    const json before = server().dump();
    const std::vector<json> managers = sessionManagerClients(before);
    ASSERT_FALSE(managers.empty()) << "no session manager";
    const bool passive = passiveLinksAllowed(before);
    const std::optional<json> loopback = nodeNamed(before, "test-loopback");
    ASSERT_TRUE(loopback);
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / ("zentavo-mics-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const json created = replyOf(server().helper({"create", "test-loopback"}));
        ASSERT_EQ(created["success"], true) << created;
        const std::vector<bool> links = linkPassivity(server().dump(), (*loopback)["id"], created["deviceId"]);
        EXPECT_FALSE(links.empty());
        EXPECT_EQ(links, std::vector<bool>(links.size(), passive));
        std::string error;
        std::optional<client::ChildProcess> recorder = client::ChildProcess::start(
            server().options({"pw-record", "--target", "com.zentavo.virtual-mic", (folder / "recorded.wav").string()}), error);
        ASSERT_TRUE(recorder) << error;
        EXPECT_TRUE(eventually([] { return stateOf(server().dump(), "com.zentavo.virtual-mic") == "running"; }));
        recorder->signal(SIGINT);
        recorder->wait();
        // Nothing keeps it running through passive links once nobody records it.
        if (!links.empty() && links.front()) {
            EXPECT_TRUE(eventually([] { return stateOf(server().dump(), "com.zentavo.virtual-mic") == "idle"; }));
        }
        ASSERT_EQ(replyOf(server().helper({"destroy"})), json({{"success", true}}));
    }
    // The loopback device runs and goes idle after the last microphone was removed; the session
    // manager suspends it once the same while has passed, so by then it has suspended (or failed
    // to) every microphone that went idle before.
    writeToneWav(folder / "tone.wav", 660.0, 48000, 2, 10.0, 0.25);
    std::optional<client::ChildProcess> player = server().play(folder / "tone.wav", {"--target", "test-loopback"});
    ASSERT_TRUE(player);
    EXPECT_TRUE(eventually([] { return stateOf(server().dump(), "test-loopback") == "running"; }));
    player->signal(SIGINT);
    player->wait();
    std::filesystem::remove_all(folder);
    EXPECT_TRUE(eventually([] { return stateOf(server().dump(), "test-loopback") == "suspended"; }, SUSPEND_WAIT))
        << "the loopback device is " << stateOf(server().dump(), "test-loopback");
    std::vector<std::uint32_t> still;
    for (const json& client : sessionManagerClients(server().dump())) still.push_back(client["id"]);
    for (const json& client : managers) {
        EXPECT_NE(std::find(still.begin(), still.end(), client["id"].get<std::uint32_t>()), still.end())
            << "the session manager's client " << client["id"] << " is gone";
    }
}

TEST_F(PipeWireDevices, TheVirtualMicrophoneOutlivesTheHelperAndCarriesWhatTheLoopbackPlays) {
    const json created = replyOf(server().helper({"create", "test-loopback"}));
    ASSERT_EQ(created["success"], true) << created;
    json dump = server().dump();
    const std::optional<json> mic = nodeNamed(dump, "com.zentavo.virtual-mic");
    const std::optional<json> loopback = nodeNamed(dump, "test-loopback");
    ASSERT_TRUE(mic && loopback);
    EXPECT_EQ((*mic)["id"], created["deviceId"]);
    EXPECT_EQ((*mic)["info"]["props"]["media.class"], "Audio/Source/Virtual");
    EXPECT_EQ((*mic)["info"]["props"]["node.description"], "Zentavo Mic");
    EXPECT_TRUE(linked(dump, (*loopback)["id"], (*mic)["id"]));
    // Its links are passive where the session manager copes with them: then, while nothing
    // records it, neither it nor the device it carries runs for them.
    const bool passive = passiveLinksAllowed(dump);
    const std::vector<bool> links = linkPassivity(dump, (*loopback)["id"], (*mic)["id"]);
    EXPECT_FALSE(links.empty());
    EXPECT_EQ(links, std::vector<bool>(links.size(), passive));
    if (passive) {
        EXPECT_TRUE(eventually([&] {
            const json now = server().dump();
            for (const std::string name : {"com.zentavo.virtual-mic", "test-loopback"}) {
                const std::optional<json> node = nodeNamed(now, name);
                if (!node || (*node)["info"].value("state", "") == "running") return false;
            }
            return true;
        })) << "running with nothing recording it";
    }

    EXPECT_EQ(replyOf(server().helper({"create", "test-loopback"})), json({{"success", false}, {"error", NOPE}}));
    EXPECT_EQ(replyOf(server().helper({"status"})), json({{"exists", true},
                                                           {"deviceId", created["deviceId"]},
                                                           {"subDevices", {"test-loopback"}},
                                                           {"mainSubDevice", "test-loopback"}}));
    for (const json& device : replyOf(server().helper({"list"}))) EXPECT_NE(device["uid"], "com.zentavo.virtual-mic");

    // What is played into the loopback device is what the virtual microphone records.
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / ("zentavo-mic-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    writeToneWav(folder / "tone.wav", 660.0, 48000, 2, 10.0, 0.25);
    std::optional<client::ChildProcess> player = server().play(folder / "tone.wav", {"--target", "test-loopback"});
    ASSERT_TRUE(player);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::string error;
    std::optional<client::ChildProcess> recorder = client::ChildProcess::start(
        server().options({"pw-record", "--target", "com.zentavo.virtual-mic", "--rate", "48000", "--channels", "1",
                          (folder / "recorded.wav").string()}),
        error);
    ASSERT_TRUE(recorder) << error;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    recorder->signal(SIGINT);
    recorder->wait();
    player->signal(SIGINT);
    player->wait();
    SF_INFO info{};
    SNDFILE* recorded = sf_open((folder / "recorded.wav").c_str(), SFM_READ, &info);
    ASSERT_NE(recorded, nullptr);
    std::vector<float> samples(static_cast<std::size_t>(info.frames));
    sf_readf_float(recorded, samples.data(), info.frames);
    sf_close(recorded);
    std::filesystem::remove_all(folder);
    ASSERT_GT(samples.size(), 24000u);
    const std::vector<float> tail(samples.end() - 24000, samples.end());
    EXPECT_GT(toneAmplitude(tail, 660.0, 48000.0), 0.1);

    EXPECT_EQ(replyOf(server().helper({"destroy"})), json({{"success", true}}));
    EXPECT_FALSE(nodeNamed(server().dump(), "com.zentavo.virtual-mic"));
    EXPECT_EQ(replyOf(server().helper({"destroy"})), json({{"success", false}, {"error", "not_found"}}));
    EXPECT_EQ(replyOf(server().helper({"status"})), json({{"exists", false}}));
}

TEST_F(PipeWireDevices, ACreateOverADeviceThatIsNotThereIsRefused) {
    // A number of its own, so a missing device can be told from a virtual microphone that already
    // exists (NOPE) and from an unreachable server (STOP).
    EXPECT_EQ(replyOf(server().helper({"create", "no-such-device"})), json({{"success", false}, {"error", 560227702}}));
    EXPECT_FALSE(nodeNamed(server().dump(), "com.zentavo.virtual-mic"));
}

// A folder holding a socket named like the server's that accepts connections and never answers.
struct SilentServer {
    std::filesystem::path folder;
    int fd = -1;

    // The kernel completes a connection to a listening socket even if nobody accepts it. A client
    // thus connects without error and then waits for an answer, unlike in a folder with no socket,
    // where connecting fails at once.
    SilentServer() {
        std::string pattern = (std::filesystem::temp_directory_path() / "zentavo-silent-XXXXXX").string();
        folder = ::mkdtemp(pattern.data());
        fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = (folder / "pipewire-0").string();
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd, 64), 0);  // never accepted: every connection of the test waits in the queue
    }
    // Closing a Unix socket does not remove its file, so the folder is deleted with the file in
    // it.
    ~SilentServer() {
        ::close(fd);
        std::filesystem::remove_all(folder);
    }
};

TEST(PipeWireUnreachable, EveryCommandFailsWithinTwoSecondsAsThePlatformFails) {
    const std::filesystem::path empty = std::filesystem::temp_directory_path() / ("zentavo-empty-" + std::to_string(::getpid()));
    std::filesystem::create_directories(empty);
    SilentServer silent;
    // Each command's time where nothing answers at once (no socket) is the helper's own start and
    // end, slower under the sanitizers and on a busy machine; a server that does not answer may
    // add its 1.2 s wait to it, and no more. The quickest of a few runs of each is compared, so
    // that one run slowed by the machine's load does not count.
    constexpr int RUNS = 3;
    std::map<std::pair<std::filesystem::path, std::string>, Clock::duration> quickest;
    // The empty folder has to come first: its times are the baseline that the silent server's
    // times are compared with.
    for (const std::filesystem::path& runtime : {empty, silent.folder}) {
        struct Case {
            std::vector<std::string> arguments;
            json reply;
        };
        // With no server these commands still exit with 0 and reply in their usual form, so "list"
        // gives an empty array and "status" says that nothing exists. Only the line on stderr
        // tells this from a server without devices.
        const std::vector<Case> cases = {
            {{"list"}, json::array()},
            {{"get-input-default"}, {{"success", false}, {"error", "not_found"}}},
            {{"create", "test-loopback"}, {{"success", false}, {"error", STOP}}},
            {{"status"}, {{"exists", false}}},
        };
        for (const Case& c : cases) {
            client::ChildOptions options = client::ChildOptions::command({MIC_HELPER});
            options.arguments.insert(options.arguments.end(), c.arguments.begin(), c.arguments.end());
            options.environment = {{"XDG_RUNTIME_DIR", runtime.string()}, {"ZENTAVO_AUDIO_BACKEND", "pipewire"}};
            // PipeWire's own variables would take precedence over XDG_RUNTIME_DIR and lead the
            // helper to another server.
            options.unsetEnvironment = {"ZENTAVO_AUDIO_SIM", "PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR"};
            // Starts at the longest duration so that the first run always replaces it. The
            // reference stays valid while other entries are added, since a std::map does not move
            // its elements.
            Clock::duration& fastest = quickest.try_emplace({runtime, c.arguments[0]}, Clock::duration::max()).first->second;
            for (int attempt = 0; attempt < RUNS; ++attempt) {
                const auto started = Clock::now();
                const client::CompletedRun run = client::runToCompletion(options, "", std::chrono::seconds(10));
                const Clock::duration took = Clock::now() - started;
                fastest = std::min(fastest, took);
                // A loose limit for any single run, however loaded the machine; the strict one is
                // the comparison of the quickest runs below.
                EXPECT_LT(took, std::chrono::seconds(6)) << c.arguments[0];
                EXPECT_EQ(run.status, ExitStatus::withCode(0));
                EXPECT_EQ(replyOf(run), c.reply) << c.arguments[0];
                EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
                EXPECT_NE(run.err.find("PipeWire server pipewire-0 (in " + runtime.string() + ")"), std::string::npos) << run.err;
                const std::string why = runtime == empty
                                            ? ": there is no socket " + (runtime / "pipewire-0").string() + " (no server runs there)\n"
                                            : ": it did not answer within 1200 ms\n";
                EXPECT_TRUE(run.err.ends_with(why)) << run.err;
            }
            if (runtime != empty) {
                // The server's 2 s wait of before would show as 2 s or more here.
                const Clock::duration own = quickest[std::make_pair(empty, c.arguments[0])];
                // For example, 0.3 s without a socket and 1.5 s with the silent server differ by
                // 1.2 s and pass; a 2 s wait would differ by about 2 s and fail. The 0.5 s between
                // 1.2 and 1.7 is for noise.
                EXPECT_LT(fastest - own, std::chrono::milliseconds(1700)) << c.arguments[0];
            }
        }
        // Kept apart from the cases above because a capture that cannot start exits with 1 and
        // reports on stderr, with no JSON reply.
        client::ChildOptions capture = client::ChildOptions::command({MIC_HELPER, "capture-incoming", "1"});
        capture.environment = {{"XDG_RUNTIME_DIR", runtime.string()}, {"ZENTAVO_AUDIO_BACKEND", "pipewire"}};
        capture.unsetEnvironment = {"ZENTAVO_AUDIO_SIM", "PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR"};
        const client::CompletedRun run = client::runToCompletion(capture, "", std::chrono::seconds(10));
        EXPECT_EQ(run.status, ExitStatus::withCode(1));
        EXPECT_NE(run.err.find("error: AudioHardwareCreateProcessTap failed: 1937010544\n"), std::string::npos) << run.err;
    }
    std::filesystem::remove_all(empty);
}

}  // namespace
}  // namespace zentavo::testing
