// ZentavoMicHelper's front end and device commands, run as the host runs them, each test on a
// simulated machine of its own.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "SimulatedMachine.h"

namespace zentavo::testing {
namespace {

using nlohmann::json;
using client::ExitStatus;

// The refusal code two situations share: a create whose UID is already taken, and a default input
// set to a device without input buffers. Replies carry it as a plain number in "error".
constexpr std::int64_t NOPE = 1852797029;
// What every platform call returns when the machine file cannot be used. The MachineFile tests
// look for it both in the create reply and in the call log.
constexpr std::int64_t STOP = 1937010544;

// Order and ids matter to the tests: position 2 of a listing is the loopback device, 91 is the
// only entry without input buffers, and a created device is expected to get 92, one above the
// highest id here.
json devices() {
    return json::parse(R"([
      {"id": 45, "uid": "usb-condenser-1", "name": "USB Condenser Mic", "inputBuffers": 1},
      {"id": 73, "uid": "BuiltInMicrophoneDevice", "name": "MacBook Pro Microphone", "inputBuffers": 1},
      {"id": 80, "uid": "BlackHole2ch_UID", "name": "BlackHole 2ch", "inputBuffers": 1},
      {"id": 91, "uid": "BuiltInSpeakerDevice", "name": "MacBook Pro Speakers", "inputBuffers": 0}
    ])");
}

// Adds the two defaults to the bare device list. A test that needs a machine with no default input
// builds from devices() directly instead.
json standardMachine() {
    json machine = machineWithDevices(devices());
    machine["defaultInput"] = 73;
    machine["defaultOutput"] = 91;
    return machine;
}

// Flattens each logged call into one searchable line, such as "AudioObjectGetPropertyData dev# @1
// size 20". Parts a call does not have are left out, so the result still has one entry per call,
// in call order.
std::vector<std::string> logOps(const SimulatedMachine& machine) {
    std::vector<std::string> ops;
    for (const json& line : machine.callLog()) {
        std::ostringstream op;
        op << line["op"].get<std::string>();
        if (line.contains("selector")) op << ' ' << line["selector"].get<std::string>();
        if (line.contains("object")) op << " @" << line["object"].get<std::uint32_t>();
        // The size is added for property reads alone; other calls that log a size keep the shorter
        // text, so a search for them must not include one.
        if (line.contains("size") && line["op"] == "AudioObjectGetPropertyData") op << " size " << line["size"].get<std::uint32_t>();
        ops.push_back(op.str());
    }
    return ops;
}

// Compares the raw output rather than parsed JSON, so the escaped slash and the single closing
// newline are part of what is checked. Commands are case-sensitive ("List" and "LIST" are
// unknown), and an empty word counts as an unknown command, not as a missing one.
TEST(FrontEnd, ArgumentErrorsAnswerInJsonWithStatusOne) {
    SimulatedMachine machine(standardMachine());
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, R"({"error":"usage: ZentavoMicHelper <command>"})"},
        {{"List"}, R"({"error":"unknown: List"})"},
        {{"LIST", "extra"}, R"({"error":"unknown: LIST"})"},
        {{""}, R"({"error":"unknown: "})"},
        {{"a/b"}, R"({"error":"unknown: a\/b"})"},
        {{"create"}, R"({"error":"create needs blackhole-uid"})"},
        {{"set-input-default"}, R"({"error":"set-input-default needs uid"})"},
    };
    for (const auto& [arguments, reply] : cases) {
        const client::CompletedRun run = machine.run(arguments);
        // The check for an empty list is needed because the first case has no arguments, and
        // reading arguments[0] of an empty vector is undefined.
        EXPECT_EQ(run.out, reply + "\n") << (arguments.empty() ? "(none)" : arguments[0]);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.status, ExitStatus::withCode(1));
    }
    EXPECT_TRUE(machine.callLog().empty()) << "argument errors reach no platform call";

    // An unknown word that is not UTF-8 is still answered, its bad bytes replaced; status stays 1.
    const client::CompletedRun invalid = machine.run({"\xFF"});
    // The single byte FF comes back as the three bytes EF BF BD, the UTF-8 form of the replacement
    // character U+FFFD, which keeps the reply valid JSON.
    EXPECT_EQ(invalid.out, "{\"error\":\"unknown: \xEF\xBF\xBD\"}\n");
    EXPECT_EQ(invalid.status, ExitStatus::withCode(1));
}

// The steps build on each other on one machine: the device created first is what status, list, the
// refused second create and the first destroy all meet. Moving a step changes the expected replies
// after it.
TEST(VirtualMic, CreateStatusListDestroyTwice) {
    SimulatedMachine machine(standardMachine());

    const client::CompletedRun created = machine.run({"create", "BlackHole2ch_UID", "ignored"});
    EXPECT_EQ(created.status, ExitStatus::withCode(0));
    EXPECT_EQ(replyOf(created), json({{"success", true}, {"deviceId", 92}}));
    // Relies on the aggregate's creation being the last platform call of the command. A call made
    // after it would put an entry without this description at the back of the log.
    const json description = machine.callLog().back()["description"];
    EXPECT_EQ(description, json::parse(R"({"name": "Zentavo Mic", "uid": "com.zentavo.virtual-mic",
        "master": "BlackHole2ch_UID", "private": false, "stacked": false,
        "subdevices": [{"uid": "BlackHole2ch_UID", "drift": false}]})"));
    const json added = machine.state()["devices"].back();
    EXPECT_EQ(added["id"], 92);
    // The description names its sub-device by UID, while the machine stores the device id it
    // resolved to: "BlackHole2ch_UID" becomes 80.
    EXPECT_EQ(added["aggregate"]["subDevices"], json::array({80}));

    EXPECT_EQ(replyOf(machine.run({"status"})),
              json({{"exists", true}, {"deviceId", 92}, {"subDevices", {"BlackHole2ch_UID"}}, {"mainSubDevice", "BlackHole2ch_UID"}}));

    const json listed = replyOf(machine.run({"list"}));
    // Five devices exist by now, the four standard ones and the aggregate. Leaving out the
    // aggregate gives 4, which also means that the output-only speakers are listed.
    ASSERT_EQ(listed.size(), 4u) << "the virtual microphone is left out, its loopback device is not";
    EXPECT_EQ(listed[2], json({{"id", 80}, {"name", "BlackHole 2ch"}, {"uid", "BlackHole2ch_UID"}}));

    EXPECT_EQ(replyOf(machine.run({"create", "BlackHole2ch_UID"})), json({{"success", false}, {"error", NOPE}}));

    EXPECT_EQ(replyOf(machine.run({"destroy"})), json({{"success", true}}));
    // A second destroy finds nothing to remove. That failure is told in the reply only; the
    // process still ends with status 0, unlike an argument error.
    const client::CompletedRun again = machine.run({"destroy"});
    EXPECT_EQ(replyOf(again), json({{"success", false}, {"error", "not_found"}}));
    EXPECT_EQ(again.status, ExitStatus::withCode(0));
    EXPECT_EQ(machine.state()["devices"].size(), 4u);
    EXPECT_EQ(replyOf(machine.run({"status"})), json({{"exists", false}}));
}

// An argument that is present but empty is not treated as missing: the create goes through, and
// both places in the description that carry the UID hold the empty string.
TEST(VirtualMic, CreateWithEmptyUidPassesItOnUnchanged) {
    SimulatedMachine machine(standardMachine());
    EXPECT_EQ(replyOf(machine.run({"create", ""})), json({{"success", true}, {"deviceId", 92}}));
    const json description = machine.callLog().back()["description"];
    EXPECT_EQ(description["master"], "");
    EXPECT_EQ(description["subdevices"], json::parse(R"([{"uid": "", "drift": false}])"));
    // No device matches the empty UID, so the list of sub-devices is empty although the
    // description named one. The expected value is spelled json::array() because empty braces
    // would make a JSON null.
    EXPECT_EQ(replyOf(machine.run({"status"})),
              json({{"exists", true}, {"deviceId", 92}, {"subDevices", json::array()}, {"mainSubDevice", ""}}));
}

TEST(VirtualMic, StatusReadsWithTheSizesItWasGiven) {
    json machineState = standardMachine();
    // Sub-device 999 belongs to no device on this machine. It is still counted in the list the
    // platform returns, but status leaves it out of its reply and keeps the order of the other
    // two.
    machineState["devices"].push_back(json::parse(R"({"id": 120, "uid": "com.zentavo.virtual-mic", "name": "Zentavo Mic",
        "inputBuffers": 1, "aggregate": {"mainSubDevice": "BlackHole2ch_UID", "subDevices": [80, 999, 73]}})"));
    SimulatedMachine machine(machineState);
    EXPECT_EQ(replyOf(machine.run({"status"})),
              json({{"exists", true}, {"deviceId", 120}, {"subDevices", {"BlackHole2ch_UID", "BuiltInMicrophoneDevice"}},
                    {"mainSubDevice", "BlackHole2ch_UID"}}));
    // Each list is read with the size its size query gave: five device ids, three sub-device ids;
    // each string as one string reference.
    const std::vector<std::string> ops = logOps(machine);
    // Ids take 4 bytes each: five devices make 5 x 4 = 20, and three sub-devices, the unknown 999
    // included, make 3 x 4 = 12. A string is read as one 8-byte reference, whatever its length.
    EXPECT_NE(std::find(ops.begin(), ops.end(), "AudioObjectGetPropertyData dev# @1 size 20"), ops.end());
    EXPECT_NE(std::find(ops.begin(), ops.end(), "AudioObjectGetPropertyData agrp @120 size 12"), ops.end());
    EXPECT_NE(std::find(ops.begin(), ops.end(), "AudioObjectGetPropertyData amst @120 size 8"), ops.end());
    for (const json& line : machine.callLog()) {
        if (line["op"] == "AudioObjectGetPropertyData" && line["selector"] == "uid ") {
            EXPECT_EQ(line["size"], 8);
        }
    }
}

// Injects one failure per case and checks how it shows. Refused writes pass the platform's number
// on, while refused reads turn into "not_found", an empty name or an empty list. The virtual
// microphone is present from the start because the destroy and status cases need one.
TEST(PlatformFailures, RefusedCallsAreReportedInTheReplyWithStatusZero) {
    json withMic = standardMachine();
    withMic["devices"].push_back(json::parse(R"({"id": 120, "uid": "com.zentavo.virtual-mic", "name": "Zentavo Mic",
        "aggregate": {"mainSubDevice": "BlackHole2ch_UID", "subDevices": [80]}})"));
    struct Case {
        const char* operation;
        std::int64_t status;
        std::vector<std::string> command;
        json reply;
    };
    // An operation is matched by its name alone or, after a colon, by one selector, so a single
    // property can fail while the others still read. The create case expects -50 although the UID
    // is already taken, so the injected status comes before the duplicate's refusal.
    const std::vector<Case> cases = {
        {"AudioHardwareCreateAggregateDevice", -50, {"create", "BlackHole2ch_UID"}, {{"success", false}, {"error", -50}}},
        {"AudioHardwareDestroyAggregateDevice", -10851, {"destroy"}, {{"success", false}, {"error", -10851}}},
        {"AudioObjectSetPropertyData", -1, {"set-input-default", "usb-condenser-1"}, {{"success", false}, {"error", -1}}},
        {"AudioObjectGetPropertyData:dIn ", -5, {"get-input-default"}, {{"success", false}, {"error", "not_found"}}},
        {"AudioObjectGetPropertyData:lnam", -5, {"get-input-default"},
         {{"success", true}, {"uid", "BuiltInMicrophoneDevice"}, {"name", ""}}},
        {"AudioObjectGetPropertyData:agrp", -5, {"status"},
         {{"exists", true}, {"deviceId", 120}, {"subDevices", json::array()}, {"mainSubDevice", "BlackHole2ch_UID"}}},
        {"AudioObjectGetPropertyData:amst", -5, {"status"},
         {{"exists", true}, {"deviceId", 120}, {"subDevices", {"BlackHole2ch_UID"}}, {"mainSubDevice", ""}}},
        {"AudioObjectGetPropertyDataSize:dev#", -5, {"list"}, json::array()},
        // The identifiers stay 0, as when the device set shrinks between the two calls.
        {"AudioObjectGetPropertyData:dev#", -5, {"list"}, json::array()},
        {"AudioObjectGetPropertyDataSize:slay", -5, {"get-real-mic"}, {{"error", "not_found"}}},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh copy, so no failure carries over into the next one.
        json state = withMic;
        // The inner braces hold a string and a number, which the JSON library reads as a key and
        // its value, giving an object with one entry such as {"AudioObjectSetPropertyData": -1}.
        state["failures"] = {{c.operation, c.status}};
        SimulatedMachine machine(state);
        const client::CompletedRun run = machine.run(c.command);
        EXPECT_EQ(replyOf(run), c.reply) << c.operation;
        EXPECT_EQ(run.status, ExitStatus::withCode(0)) << c.operation;
        EXPECT_EQ(run.err, "") << c.operation;
        EXPECT_EQ(machine.state()["devices"], withMic["devices"]) << c.operation << ": a refused call changes nothing";
    }
}

// Of the five devices, only the first and the last are listed; one whose name or UID is null or
// absent is dropped. The id 4294967295 is the largest 32-bit unsigned value and would turn
// negative if it were handled as signed.
TEST(DeviceListing, UnreadableTextLargeIdsSlashesAndNonAsciiNames) {
    SimulatedMachine machine(machineWithDevices(json::parse(R"([
      {"id": 4294967295, "uid": "usb/line-in", "name": "Line In / \u00dcbersicht \ud83c\udfa4", "inputBuffers": 1},
      {"id": 2147483648, "uid": "no-name", "name": null},
      {"id": 30, "name": "no uid"},
      {"id": 31, "uid": "UID-only"},
      {"id": 32, "uid": "COM.ZENTAVO.VIRTUAL-MIC", "name": "Upper-case UID is another device"}
    ])")));
    const client::CompletedRun run = machine.run({"list", "extra", "arguments"});
    EXPECT_EQ(run.status, ExitStatus::withCode(0));
    // Slashes are escaped, while non-ASCII text is written as plain UTF-8 bytes. The literal is
    // split after \x9C because a hex escape takes in every hex digit that follows, and the "be" of
    // "bersicht" would become part of it.
    EXPECT_EQ(run.out, "[{\"id\":4294967295,\"name\":\"Line In \\/ \xC3\x9C" "bersicht \xF0\x9F\x8E\xA4\",\"uid\":\"usb\\/line-in\"},"
                       "{\"id\":32,\"name\":\"Upper-case UID is another device\",\"uid\":\"COM.ZENTAVO.VIRTUAL-MIC\"}]\n");
    // The virtual microphone's UID is compared with case, so the upper-case one neither hides from
    // the listing nor counts as existing.
    EXPECT_EQ(replyOf(machine.run({"status"})), json({{"exists", false}}));
}

TEST(InputDefault, GetAndSet) {
    SimulatedMachine machine(standardMachine());
    EXPECT_EQ(replyOf(machine.run({"get-input-default"})),
              json({{"success", true}, {"uid", "BuiltInMicrophoneDevice"}, {"name", "MacBook Pro Microphone"}}));
    // The first call asks for the default input, whose value is a single 4-byte device id.
    EXPECT_EQ(machine.callLog().front()["size"], 4);

    EXPECT_EQ(replyOf(machine.run({"set-input-default", "usb-condenser-1", "ignored"})), json({{"success", true}}));
    EXPECT_EQ(machine.state()["defaultInput"], 45);
    // The UID given on the command line reaches the platform as the device's id, 45, in the last
    // call of the command.
    EXPECT_EQ(machine.callLog().back()["data"], 45);

    // The first two are stopped when no device has exactly that UID; the lookup is case-sensitive.
    // After each refusal the default must still be 45, the device set above.
    const std::vector<std::pair<std::vector<std::string>, json>> refused = {
        {{"set-input-default", "BUILTINMICROPHONEDEVICE"}, {{"success", false}, {"error", "not_found"}}},
        {{"set-input-default", ""}, {{"success", false}, {"error", "not_found"}}},
        // An output-only device still reaches the platform, which refuses it.
        {{"set-input-default", "BuiltInSpeakerDevice"}, {{"success", false}, {"error", NOPE}}},
    };
    for (const auto& [command, reply] : refused) {
        EXPECT_EQ(replyOf(machine.run(command)), reply) << command[1];
        EXPECT_EQ(machine.state()["defaultInput"], 45);
    }

    SimulatedMachine none(machineWithDevices(devices()));
    EXPECT_EQ(replyOf(none.run({"get-input-default"})), json({{"success", false}, {"error", "not_found"}}));
}

// Each case lists devices in the order the machine reports them, because position decides between
// equals. Output-only, loopback, phone, virtual and unnamed devices are passed over first; a
// built-in one among the rest wins, and otherwise the first of the rest does.
TEST(RealMic, PicksTheFirstBuiltInElseTheFirstEligibleDevice) {
    const json usb = {{"id", 10}, {"uid", "usb-mic"}, {"name", "USB Mic"}, {"inputBuffers", 1}};
    const json builtIn = {{"id", 11}, {"uid", "BuiltInMicrophoneDevice"}, {"name", "Microphone"}, {"inputBuffers", 1}};
    const json loopback = {{"id", 12}, {"uid", "BlackHole16ch_UID"}, {"name", "BlackHole 16ch"}, {"inputBuffers", 1}};
    const json phone = {{"id", 13}, {"uid", "continuity-1"}, {"name", "iPhone Microphone"}, {"inputBuffers", 1}};
    const json virtualMic = {{"id", 14}, {"uid", "com.zentavo.virtual-mic"}, {"name", "Zentavo Mic"}, {"inputBuffers", 1}};
    const json speakers = {{"id", 15}, {"uid", "BuiltInSpeakerDevice"}, {"name", "MacBook Speakers"}, {"inputBuffers", 0}};
    // Neither the UID nor the name holds a whole keyword here. The match appears only when the two
    // are read as one text, UID first; the next device does the same for the built-in keyword.
    const json straddling = {{"id", 16}, {"uid", "usb-black"}, {"name", "Hole Recorder"}, {"inputBuffers", 1}};
    const json builtStraddling = {{"id", 17}, {"uid", "ext-built"}, {"name", "In Mic"}, {"inputBuffers", 1}};
    const json unnamed = {{"id", 18}, {"uid", "usb-unnamed"}, {"name", nullptr}, {"inputBuffers", 1}};
    // Sources that say they are virtual, whatever they call themselves.
    const json denoised = {{"id", 19}, {"uid", "noise-cancelled-source"}, {"name", "Noise-Cancelled-Source"},
                           {"inputBuffers", 1}, {"transport", "virt"}};
    const json builtInVirtual = {{"id", 20}, {"uid", "built-in-echo-cancelled"}, {"name", "Built-in Mic (echo cancelled)"},
                                 {"inputBuffers", 1}, {"transport", "virt"}};
    // The trailing space belongs to the value: a machine file whose transport is "usb" without it
    // is refused as unusable, as a MachineFile case below checks.
    const json usbSaysSo = {{"id", 21}, {"uid", "usb-mic-2"}, {"name", "USB Mic 2"}, {"inputBuffers", 1}, {"transport", "usb "}};
    // A Bluetooth headset's call-profile microphone, and a sound card's on the machine's own bus
    // whose name has no built-in keyword: the transport says which is built in.
    const json headset = {{"id", 22}, {"uid", "bluez_input.00_1B_66_AA_BB_CC.1"}, {"name", "WH-1000XM4"},
                          {"inputBuffers", 1}, {"transport", "blue"}};
    const json internal = {{"id", 23}, {"uid", "alsa_input.pci-0000_00_1f.3.analog-stereo"}, {"name", "Internal Microphone"},
                           {"inputBuffers", 1}, {"transport", "bltn"}};
    const auto pick = [](const json& device) { return json({{"uid", device["uid"]}, {"name", device["name"]}}); };
    const json notFound = {{"error", "not_found"}};

    // A transport of "virt" outweighs a built-in name, so {usb, builtInVirtual} gives usb. A
    // built-in transport and a built-in name rank equally, so {builtIn, internal} gives the
    // earlier one, builtIn.
    const std::vector<std::tuple<const char*, json, json>> cases = {
        {"built-in after a USB microphone", {usb, builtIn}, pick(builtIn)},
        {"no built-in: the first eligible", {loopback, usb, phone}, pick(usb)},
        {"output-only built-in is never chosen", {speakers, usb}, pick(usb)},
        {"only excluded devices", {loopback, phone, virtualMic, straddling}, notFound},
        {"built-in keyword across UID and name", {usb, builtStraddling}, pick(builtStraddling)},
        {"unreadable name is never chosen", {unnamed}, notFound},
        {"no devices", json::array(), notFound},
        {"a virtual source before a USB microphone", {denoised, usbSaysSo}, pick(usbSaysSo)},
        {"a virtual source with a built-in name", {usb, builtInVirtual}, pick(usb)},
        {"only virtual sources", {denoised, builtInVirtual}, notFound},
        {"a built-in transport after a headset", {headset, internal}, pick(internal)},
        {"a built-in transport after a built-in name", {builtIn, internal}, pick(builtIn)},
        {"a headset alone", json::array({headset}), pick(headset)},
    };
    for (const auto& [name, list, expected] : cases) {
        SimulatedMachine machine(machineWithDevices(list));
        const client::CompletedRun run = machine.run({"get-real-mic"});
        EXPECT_EQ(replyOf(run), expected) << name;
        EXPECT_EQ(run.status, ExitStatus::withCode(0)) << name;
    }
}

TEST(MachineFile, UnusableFileFailsEveryCallWithOneLineAndCommandsStillAnswer) {
    // Reading commands answer as they would on a machine with no devices; only create has a place
    // in its reply for the platform's status.
    const std::vector<std::pair<std::vector<std::string>, json>> commands = {
        {{"list"}, json::array()},
        {{"status"}, {{"exists", false}}},
        {{"get-input-default"}, {{"success", false}, {"error", "not_found"}}},
        {{"get-real-mic"}, {{"error", "not_found"}}},
        {{"create", "BlackHole2ch_UID"}, {{"success", false}, {"error", STOP}}},
    };
    // Each file and why it is no machine.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"{ not json", "is not valid JSON"},
        {R"({"devices": [{"id": 1}]})", "devices[0].id must be"},
        {R"({"devices": [{"id": 5, "transport": "usb"}]})", "devices[0].transport must be"},
        {"", "is not valid JSON"},
        // Objects sharing an id: each would hide the other from every read by id.
        {R"({"devices": [{"id": 73, "uid": "BuiltInMicrophoneDevice", "inputBuffers": 1},
                         {"id": 73, "uid": "com.zentavo.virtual-mic", "inputBuffers": 1,
                          "aggregate": {"mainSubDevice": null, "subDevices": []}}]})",
         "devices[1].id 73 is also the id of devices[0].id"},
        {R"({"devices": [{"id": 73, "uid": "BuiltInMicrophoneDevice", "inputBuffers": 1}],
             "processes": [{"pid": 501, "object": 73}]})",
         "processes[0].object 73 is also the id of devices[0].id"},
        {R"({"processes": [{"pid": 501, "object": 200}, {"pid": 502, "object": 200}]})",
         "processes[1].object 200 is also the id of processes[0].object"},
    };
    for (const auto& [content, reason] : files) {
        // The content is handed over as text, not as a json value, because some of the cases could
        // not be parsed into one.
        SimulatedMachine machine(content);
        for (const auto& [command, reply] : commands) {
            const client::CompletedRun run = machine.run(command);
            EXPECT_EQ(replyOf(run), reply) << content << " / " << command[0];
            EXPECT_EQ(run.status, ExitStatus::withCode(0));
            // The count is per run: a command that makes several failing calls still prints its
            // reason once, and the next command on the same file prints it again.
            EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
            EXPECT_NE(run.err.find(machine.machinePath().string()), std::string::npos) << run.err;
            EXPECT_NE(run.err.find(reason), std::string::npos) << run.err;
        }
        for (const json& line : machine.callLog()) EXPECT_EQ(line["status"], STOP);
    }
}

TEST(MachineFile, DefaultLocationIsFilledWithTheDemoMachine) {
    SimulatedMachine scratch(json::object());
    client::ChildOptions options = scratch.helperOptions({"get-real-mic"});
    // Assigning replaces the whole set of variables helperOptions() prepared, so nothing there
    // names a machine file any more. The state folder is moved into the scratch folder, which
    // keeps the run away from the user's own state.
    options.environment = {{"XDG_STATE_HOME", (scratch.folder() / "state").string()}, {"ZENTAVO_AUDIO_BACKEND", "simulated"}};
    // Either variable could also be inherited from the shell that runs the tests and would then
    // override the default location.
    options.unsetEnvironment = {"ZENTAVO_AUDIO_SIM", "ZENTAVO_AUDIO_SIM_LOG"};
    const client::CompletedRun run = client::runToCompletion(options, "");
    EXPECT_EQ(replyOf(run), json({{"uid", "BuiltInMicrophoneDevice"}, {"name", "MacBook Pro Microphone"}}));
    EXPECT_TRUE(std::filesystem::exists(scratch.folder() / "state/zentavo/audio-sim.json"));
}

// Runs every command at once, each from a thread of its own, and gives their replies.
std::vector<json> race(const SimulatedMachine& machine, const std::vector<std::vector<std::string>>& commands) {
    // Sized before any thread starts, so each racer writes to an element of its own and no lock is
    // needed. Growing the vector while they run would move those elements.
    std::vector<json> replies(commands.size());
    std::vector<std::thread> racers;
    for (std::size_t i = 0; i < commands.size(); ++i) {
        // The index is captured by value because the loop goes on changing it while the threads
        // run. The rest is captured by reference and stays alive until the joins below.
        racers.emplace_back([&, i] { replies[i] = replyOf(machine.run(commands[i])); });
    }
    // Every thread must be joined before the return: they write into replies, and destroying a
    // std::thread that is still joinable ends the program.
    for (std::thread& racer : racers) racer.join();
    return replies;
}

TEST(MachineFile, RacingCommandsLoseNoUpdate) {
    // Each of these commands makes a platform call per device, so a couple of hundred devices
    // give the racers plenty of chances to interleave.
    json crowded = standardMachine();
    // The fillers take ids 1000 to 1199, which is why the winning create below is expected to get
    // 1200.
    for (int i = 0; i < 200; ++i) {
        crowded["devices"].push_back({{"id", 1000 + i}, {"uid", "filler-" + std::to_string(i)}, {"name", "Filler"}});
    }
    SimulatedMachine machine(crowded);

    // Twenty creates of the same device: exactly one wins, the others meet the UID it took.
    const std::vector<json> creates = race(machine, std::vector<std::vector<std::string>>(20, {"create", "BlackHole2ch_UID"}));
    EXPECT_EQ(std::count(creates.begin(), creates.end(), json({{"success", true}, {"deviceId", 1200}})), 1);
    EXPECT_EQ(std::count(creates.begin(), creates.end(), json({{"success", false}, {"error", NOPE}})), 19);
    ASSERT_EQ(machine.state()["devices"].size(), crowded["devices"].size() + 1);
    // Removes the winner's device, so that the rounds below start with no virtual microphone and
    // present can start at 0.
    EXPECT_EQ(replyOf(machine.run({"destroy"})), json({{"success", true}}));

    // Then every kind of writing command at once, in rounds.
    const std::vector<std::vector<std::string>> commands = {
        {"create", "BlackHole2ch_UID"}, {"create", "BlackHole2ch_UID"},   {"create", "BlackHole2ch_UID"},
        {"destroy"},                    {"destroy"},                      {"set-input-default", "usb-condenser-1"},
        {"set-input-default", "BuiltInMicrophoneDevice"},                 {"set-input-default", "BlackHole2ch_UID"},
    };
    // How many virtual microphones should exist, carried from round to round because a device left
    // by one round is what the next one meets.
    int present = 0;
    for (int round = 0; round < 3; ++round) {
        const std::vector<json> replies = race(machine, commands);

        int created = 0, destroyed = 0;
        for (std::size_t i = 0; i < commands.size(); ++i) {
            const bool ok = replies[i]["success"] == true;
            if (commands[i][0] == "create") created += ok;
            if (commands[i][0] == "destroy") destroyed += ok;
            // Setting the default can never lose: its three devices all have inputs, and no
            // command here removes them. A failure would mean the racer saw a broken or
            // half-written machine.
            if (commands[i][0] == "set-input-default") {
                EXPECT_TRUE(ok) << replies[i];
            }
            if (!ok && commands[i][0] == "create") {
                EXPECT_EQ(replies[i]["error"], NOPE);
            }
        }
        const json state = machine.state();
        // Checked before anything is read from the state, since a discarded value has no devices
        // to look at.
        ASSERT_FALSE(state.is_discarded()) << "the machine file is no longer JSON";
        const auto virtualMics = std::count_if(state["devices"].begin(), state["devices"].end(),
                                               [](const json& d) { return d["uid"] == "com.zentavo.virtual-mic"; });
        ASSERT_LE(virtualMics, 1) << "round " << round;
        // The replies alone must account for the file. Starting from 0, create, destroy, create
        // gives 2 - 1 = 1; starting from 1, destroy, create, destroy gives 1 - 2 = -1 and so 0. A
        // lost update would make the replies and the file disagree.
        present += created - destroyed;
        EXPECT_EQ(virtualMics, present) << "round " << round << ": " << created << " created, " << destroyed << " destroyed";
        EXPECT_EQ(state["devices"].size(), crowded["devices"].size() + static_cast<std::size_t>(virtualMics));
        // A created device goes to the end of the list, so the original ones must keep both their
        // positions and their contents.
        for (std::size_t i = 0; i < crowded["devices"].size(); ++i) EXPECT_EQ(state["devices"][i], crowded["devices"][i]);
        // Which of the three set commands came last is up to the scheduler, so any of their device
        // ids is right: 45, 73 or 80.
        EXPECT_TRUE(state["defaultInput"] == 45 || state["defaultInput"] == 73 || state["defaultInput"] == 80) << state["defaultInput"];
    }
}

}  // namespace
}  // namespace zentavo::testing
