// The simulated machine file under the things that happen to files: a process killed while it
// writes, a file-size limit, a hostile file, a lock that is never let go.

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "HelperPaths.h"
#include "SimulatedMachine.h"

namespace zentavo::testing {
namespace {

using nlohmann::json;
using client::ExitStatus;

constexpr std::int64_t STOP = 1937010544;

json crowdedMachine(int fillers) {
    json machine = machineWithDevices(json::parse(R"([
      {"id": 73, "uid": "BuiltInMicrophoneDevice", "name": "MacBook Pro Microphone", "inputBuffers": 1},
      {"id": 80, "uid": "BlackHole2ch_UID", "name": "BlackHole 2ch", "inputBuffers": 1}])"));
    for (int i = 0; i < fillers; ++i) {
        machine["devices"].push_back({{"id", 1000 + i}, {"uid", "filler-" + std::to_string(i)}, {"name", "Filler"}});
    }
    return machine;
}

std::string fileContent(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// Runs the helper on `machine` as a host that left its standard output closed would start it
// (standard input /dev/null, standard error a file in the machine's folder); its wait status.
int runWithStandardOutputClosed(const SimulatedMachine& machine, const std::vector<std::string>& arguments) {
    const client::ChildOptions options = machine.helperOptions(arguments);
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        if (!options.environment.contains(text.substr(0, text.find('=')))) environment.push_back(text);
    }
    for (const auto& [name, value] : options.environment) environment.push_back(name + "=" + value);
    std::vector<char*> argv, envp;
    for (const std::string& argument : options.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addclose(&actions, 1);
    const std::string errPath = (machine.folder() / "err.txt").string();
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

TEST(MachineFileResilience, AKilledWriterLeavesTheOldMachineOrTheNewOneWhole) {
    // The new machine is two bytes shorter than the old one (the default input goes from 1000 to
    // 73), so a file rewritten in place would be torn until it was cut to its new length.
    json before = crowdedMachine(2000);
    before["devices"][2]["inputBuffers"] = 1;
    before["defaultInput"] = 1000;
    json after = before;
    after["defaultInput"] = 73;
    const std::vector<std::string> command = {"set-input-default", "BuiltInMicrophoneDevice"};
    SimulatedMachine machine(before);
    // How long a whole command takes here; the kills then land across its second half, where
    // the machine is written.
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(replyOf(machine.run(command)), json({{"success", true}}));
    const auto whole = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(machine.state(), after);
    constexpr int TRIALS = 20;
    for (int trial = 0; trial < TRIALS; ++trial) {
        machine.replace(before);
        std::string error;
        std::optional<client::ChildProcess> child = client::ChildProcess::start(machine.helperOptions(command), error);
        ASSERT_TRUE(child) << error;
        std::this_thread::sleep_for(whole / 2 + whole * trial / (2 * TRIALS));
        child->signal(SIGKILL);
        child->wait();
        // Read without the lock, as any other tool may.
        const json state = json::parse(fileContent(machine.machinePath()), nullptr, false);
        ASSERT_FALSE(state.is_discarded()) << "trial " << trial << ": the file is no longer JSON";
        ASSERT_TRUE(state == before || state == after) << "trial " << trial << ": neither the old machine nor the new one";
        // Whatever the kill left, the next command finds a usable machine.
        EXPECT_EQ(replyOf(machine.run(command)), json({{"success", true}})) << "trial " << trial;
        EXPECT_EQ(machine.state(), after) << "trial " << trial;
    }
}

TEST(MachineFileResilience, AWriteThatCannotBeMadeFailsTheCallAndKeepsTheMachine) {
    const json before = crowdedMachine(20);
    SimulatedMachine machine(before);
    const std::string original = fileContent(machine.machinePath());
    // A file-size limit just above the present machine written compactly, as the system writes
    // it: the machine with one more device cannot be written.
    rlimit previous{};
    ::getrlimit(RLIMIT_FSIZE, &previous);
    const rlimit limited{before.dump().size() + 10, previous.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    const client::CompletedRun created = machine.run({"create", "BlackHole2ch_UID"});
    ::setrlimit(RLIMIT_FSIZE, &previous);

    EXPECT_EQ(created.status, ExitStatus::withCode(0));
    EXPECT_EQ(replyOf(created), json({{"success", false}, {"error", STOP}}));
    EXPECT_NE(created.err.find(machine.machinePath().string()), std::string::npos) << created.err;
    EXPECT_EQ(std::count(created.err.begin(), created.err.end(), '\n'), 1) << created.err;
    EXPECT_EQ(fileContent(machine.machinePath()), original);
    EXPECT_EQ(replyOf(machine.run({"list"})).size(), before["devices"].size());
    // Nothing is left behind beside the machine but the call log.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(machine.folder())) ++entries;
    EXPECT_EQ(entries, 2u);
}

TEST(MachineFileResilience, AMachineOfManyMembersServesCommandsRunningAtOnce) {
    // 80,000 failures, read and checked by each command. The lock is held only while a command
    // reads the file's bytes, so however slowly a machine parses them the others are not refused
    // the lock (how long a read takes is measured by bench/simulated_machine.cpp).
    constexpr int FAILURES = 80000;
    json machine = crowdedMachine(1);
    for (int i = 0; i < FAILURES; ++i) machine["failures"]["AudioObjectGetPropertyData:x" + std::to_string(i)] = 1;
    SimulatedMachine simulated(machine);
    const std::vector<std::vector<std::string>> commands = {{"get-real-mic"}, {"get-real-mic"}, {"create", "BlackHole2ch_UID"}};
    std::vector<client::CompletedRun> runs(commands.size());
    std::vector<std::thread> racers;
    for (std::size_t i = 0; i < commands.size(); ++i) racers.emplace_back([&, i] { runs[i] = simulated.run(commands[i]); });
    for (std::thread& racer : racers) racer.join();
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(replyOf(runs[i]), json({{"uid", "BuiltInMicrophoneDevice"}, {"name", "MacBook Pro Microphone"}})) << runs[i].err;
        EXPECT_EQ(runs[i].err, "");
    }
    EXPECT_EQ(replyOf(runs[2])["success"], true) << runs[2].err;
    EXPECT_EQ(replyOf(simulated.run({"status"}))["exists"], true);
    EXPECT_EQ(simulated.state()["failures"].size(), static_cast<std::size_t>(FAILURES)) << "nothing of the machine is lost";
}

TEST(MachineFileResilience, AChangeNeverLeavesAMachineThatCannotBeReadBack) {
    // A valid machine of 12 MB written compactly: indented, as changes were once written back, it
    // would grow past the 16 MiB limit and no later command could read it.
    json large = crowdedMachine(1);
    large["notes"] = json::array();
    for (int i = 0; i < 950000; ++i) large["notes"].push_back("nnnnnnnnnn");
    SimulatedMachine simulated(large.dump());
    ASSERT_GT(std::filesystem::file_size(simulated.machinePath()), 12'000'000u);
    EXPECT_EQ(replyOf(simulated.run({"create", "BlackHole2ch_UID"}))["success"], true);
    EXPECT_EQ(replyOf(simulated.run({"list"})).size(), 3u);
    EXPECT_EQ(simulated.state()["notes"].size(), 950000u) << "nothing of the machine is lost";

    // A change whose result would be larger than any machine is refused, and the machine stays.
    json full = crowdedMachine(1);
    full["notes"] = "";
    full["notes"] = std::string(16 * 1024 * 1024 - full.dump().size(), 'n');
    SimulatedMachine nearlyFull(full.dump());  // exactly at the limit
    const std::string before = fileContent(nearlyFull.machinePath());
    EXPECT_EQ(replyOf(nearlyFull.run({"create", "BlackHole2ch_UID"})), json({{"success", false}, {"error", 2003329396}}));
    EXPECT_EQ(fileContent(nearlyFull.machinePath()), before);
    EXPECT_EQ(replyOf(nearlyFull.run({"list"})).size(), 3u);
}

TEST(MachineFileResilience, TheNextChangeRemovesWhatKilledWritersLeft) {
    SimulatedMachine simulated(crowdedMachine(1));
    // What a writer killed between writing its new file and renaming it leaves behind.
    const std::filesystem::path stale = simulated.folder() / ".machine.json.Ab3dE9";
    std::ofstream(stale) << crowdedMachine(500).dump();
    const std::filesystem::path unrelated = simulated.folder() / ".machine.json.keep-me";
    std::ofstream(unrelated) << "not a temporary file";
    EXPECT_EQ(replyOf(simulated.run({"create", "BlackHole2ch_UID"}))["success"], true);
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_TRUE(std::filesystem::exists(unrelated));
}

TEST(MachineFileResilience, FilesBeyondAnyMachineAreUnusableWithOneReasonLine) {
    const std::string deep = R"({"devices": [], "notes": )" + std::string(50000, '[') + std::string(50000, ']') + "}";
    struct Case {
        const char* name;
        std::function<void(const SimulatedMachine&)> prepare;
        std::string machinePath;  // empty: the machine's own file
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"50,000 levels of nesting", [&deep](const SimulatedMachine& m) { std::ofstream(m.machinePath()) << deep; }, "",
         "nests deeper than"},
        {"a sparse file of a gibibyte",
         [](const SimulatedMachine& m) { std::filesystem::resize_file(m.machinePath(), std::uintmax_t{1} << 30); }, "",
         "is larger than"},
        {"an endless file", [](const SimulatedMachine&) {}, "/dev/zero", "is larger than"},
    };
    for (const Case& c : cases) {
        SimulatedMachine machine(crowdedMachine(1));
        c.prepare(machine);
        for (const std::vector<std::string>& command : {std::vector<std::string>{"list"}, {"create", "BlackHole2ch_UID"}}) {
            client::ChildOptions options = machine.helperOptions(command);
            if (!c.machinePath.empty()) options.environment["ZENTAVO_AUDIO_SIM"] = c.machinePath;
            const client::CompletedRun run = client::runToCompletion(options, "");
            EXPECT_EQ(run.status, ExitStatus::withCode(0)) << c.name;
            EXPECT_EQ(replyOf(run), command[0] == "list" ? json::array() : json({{"success", false}, {"error", STOP}})) << c.name;
            EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << c.name << ": " << run.err;
            EXPECT_NE(run.err.find(c.reason), std::string::npos) << c.name << ": " << run.err;
        }
    }
}

TEST(MachineFileResilience, TheFirstMachineAtTheDefaultLocationSurvivesConcurrentFirstUses) {
    // Fresh state folders, six commands at once on each: the one that writes the demo machine
    // first must not have its file removed by another's cleanup.
    const std::filesystem::path root = std::filesystem::temp_directory_path() / ("zentavo-first-use-" + std::to_string(::getpid()));
    for (int round = 0; round < 10; ++round) {
        const std::filesystem::path state = root / std::to_string(round);
        std::vector<client::ChildProcess> commands;
        for (int i = 0; i < 6; ++i) {
            client::ChildOptions options = client::ChildOptions::command(
                i % 2 == 0 ? std::vector<std::string>{MIC_HELPER, "set-input-default", "BlackHole2ch_UID"}
                           : std::vector<std::string>{MIC_HELPER, "create", "BlackHole2ch_UID"});
            options.environment = {{"ZENTAVO_AUDIO_BACKEND", "simulated"}, {"XDG_STATE_HOME", state.string()}};
            options.unsetEnvironment = {"ZENTAVO_AUDIO_SIM", "ZENTAVO_AUDIO_SIM_LOG"};
            options.closeStdin = true;
            std::string error;
            std::optional<client::ChildProcess> started = client::ChildProcess::start(options, error);
            ASSERT_TRUE(started) << error;
            commands.push_back(std::move(*started));
        }
        for (client::ChildProcess& command : commands) {
            std::string err;
            while (std::optional<std::string> line = command.readErrLine()) err += *line;
            EXPECT_EQ(command.wait(), ExitStatus::withCode(0)) << err;
            EXPECT_EQ(err, "") << "round " << round;
        }
    }
    std::filesystem::remove_all(root);
}

TEST(MachineFileResilience, ALinkedMachineFileStaysALinkAndItsTargetChanges) {
    SimulatedMachine machine(crowdedMachine(1));
    const std::filesystem::path target = machine.folder() / "real-machine.json";
    std::filesystem::rename(machine.machinePath(), target);
    std::filesystem::create_symlink(target, machine.machinePath());
    EXPECT_EQ(replyOf(machine.run({"create", "BlackHole2ch_UID"}))["success"], true);
    EXPECT_TRUE(std::filesystem::is_symlink(machine.machinePath()));
    EXPECT_NE(fileContent(target).find("com.zentavo.virtual-mic"), std::string::npos);
    EXPECT_EQ(replyOf(machine.run({"status"}))["exists"], true);
}

TEST(MachineFileResilience, ACallLogThatIsNoRegularFileHoldsNothingUp) {
    SimulatedMachine machine(crowdedMachine(1));
    const std::filesystem::path fifo = machine.folder() / "log.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    client::ChildOptions options = machine.helperOptions({"list"});
    options.environment["ZENTAVO_AUDIO_SIM_LOG"] = fifo.string();
    const auto start = std::chrono::steady_clock::now();
    const client::CompletedRun run = client::runToCompletion(options, "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(run.status, ExitStatus::withCode(0));
    EXPECT_EQ(replyOf(run).size(), 3u);
}

TEST(MachineFileResilience, ACommandStartedWithStandardOutputClosedLeavesTheMachineAndTheLogWhole) {
    // The machine file was the first file opened, so it took descriptor 1 and got the reply.
    for (const std::string command : {"list", "get-input-default", "get-real-mic", "status"}) {
        SimulatedMachine machine(crowdedMachine(1));
        const std::string before = fileContent(machine.machinePath());
        const int status = runWithStandardOutputClosed(machine, {command});
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << ": " << status;
        EXPECT_EQ(fileContent(machine.machinePath()), before) << command;
        for (const json& line : machine.callLog()) EXPECT_TRUE(line.is_object() && line.contains("op")) << command;
        EXPECT_EQ(fileContent(machine.folder() / "err.txt"), "") << command;
        EXPECT_EQ(replyOf(machine.run({"list"})).size(), 3u) << command;
    }
}

TEST(MachineFileResilience, ACallLogThatIsTheMachineFileIsRefusedWithOneLine) {
    struct Case {
        const char* name;
        std::function<std::filesystem::path(const SimulatedMachine&)> logPath;
    };
    const std::vector<Case> cases = {
        {"the same path", [](const SimulatedMachine& m) { return m.machinePath(); }},
        {"a symbolic link",
         [](const SimulatedMachine& m) {
             std::filesystem::create_symlink(m.machinePath(), m.folder() / "log-link");
             return m.folder() / "log-link";
         }},
        {"a hard link",
         [](const SimulatedMachine& m) {
             std::filesystem::create_hard_link(m.machinePath(), m.folder() / "log-hard-link");
             return m.folder() / "log-hard-link";
         }},
    };
    for (const Case& c : cases) {
        SimulatedMachine machine(crowdedMachine(1));
        const std::string before = fileContent(machine.machinePath());
        client::ChildOptions options = machine.helperOptions({"list"});
        options.environment["ZENTAVO_AUDIO_SIM_LOG"] = c.logPath(machine).string();
        const client::CompletedRun run = client::runToCompletion(options, "");
        EXPECT_EQ(run.status, ExitStatus::withCode(0)) << c.name;
        EXPECT_EQ(replyOf(run).size(), 3u) << c.name;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << c.name << ": " << run.err;
        EXPECT_NE(run.err.find("call log"), std::string::npos) << c.name << ": " << run.err;
        EXPECT_EQ(fileContent(machine.machinePath()), before) << c.name;
        options.arguments = {MIC_HELPER, "create", "BlackHole2ch_UID"};
        EXPECT_EQ(replyOf(client::runToCompletion(options, ""))["success"], true) << c.name;
        EXPECT_EQ(replyOf(machine.run({"status"}))["exists"], true) << c.name;
    }
}

// Sets or clears the file's immutable flag (chattr +i); false where the file system or the
// process's privileges do not allow it.
bool setImmutable(const std::filesystem::path& path, bool immutable) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = immutable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return done;
}

TEST(MachineFileResilience, AMachineThatCannotBeWrittenIsReadAndOnlyChangesFail) {
    SimulatedMachine machine(crowdedMachine(1));
    const std::string before = fileContent(machine.machinePath());
    // Immutable: even the superuser cannot open it for writing, only for reading.
    if (!setImmutable(machine.machinePath(), true)) GTEST_SKIP() << "no immutable files here (needs CAP_LINUX_IMMUTABLE)";
    const client::CompletedRun listed = machine.run({"list"});
    const client::CompletedRun mic = machine.run({"get-real-mic"});
    const client::CompletedRun created = machine.run({"create", "BlackHole2ch_UID"});
    setImmutable(machine.machinePath(), false);

    EXPECT_EQ(replyOf(listed).size(), 3u);
    EXPECT_EQ(listed.err, "");
    EXPECT_EQ(replyOf(mic), json({{"uid", "BuiltInMicrophoneDevice"}, {"name", "MacBook Pro Microphone"}}));
    EXPECT_EQ(replyOf(created), json({{"success", false}, {"error", STOP}}));
    EXPECT_EQ(std::count(created.err.begin(), created.err.end(), '\n'), 1) << created.err;
    EXPECT_NE(created.err.find(machine.machinePath().string()), std::string::npos) << created.err;
    EXPECT_EQ(fileContent(machine.machinePath()), before);
}

TEST(MachineFileResilience, AMachineFollowedByANulByteAndGarbageIsNoMachine) {
    SimulatedMachine machine(crowdedMachine(1));
    std::string text = fileContent(machine.machinePath());
    text += std::string(1, '\0') + "garbage";
    std::ofstream(machine.machinePath(), std::ios::binary | std::ios::trunc) << text;
    const client::CompletedRun run = machine.run({"list"});
    EXPECT_EQ(replyOf(run), json::array());
    EXPECT_NE(run.err.find("NUL byte"), std::string::npos) << run.err;
}

TEST(MachineFileResilience, ALockNeverLetGoFailsTheCallsInsteadOfWaitingForever) {
    SimulatedMachine machine(crowdedMachine(1));
    const int held = ::open(machine.machinePath().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);  // as a stopped or hung process would hold it
    const client::CompletedRun run = machine.run({"get-real-mic"});
    ::close(held);
    EXPECT_EQ(run.status, ExitStatus::withCode(0));
    EXPECT_EQ(replyOf(run), json({{"error", "not_found"}}));
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_NE(run.err.find(machine.machinePath().string()), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("locked"), std::string::npos) << run.err;
    for (const json& line : machine.callLog()) EXPECT_EQ(line["status"], STOP);
    // Once it is let go, the machine is there as before.
    EXPECT_EQ(replyOf(machine.run({"get-real-mic"})), json({{"uid", "BuiltInMicrophoneDevice"}, {"name", "MacBook Pro Microphone"}}));
}

}  // namespace
}  // namespace zentavo::testing
