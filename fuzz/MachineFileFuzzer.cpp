// The simulated audio system on arbitrary machine files: the device commands still answer, and a
// machine that the system accepted is still a valid machine after the commands have changed it.

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "DeviceCommands.h"
#include "AudioHardware.h"
#include "simulated/MachineFile.h"

namespace {

std::string machinePath;

bool isValidMachine(const std::string& text) {
    const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    return !json.is_discarded() && static_cast<bool>(zentavo::sim::readMachine(json));
}

std::string readFile() {
    std::ifstream file(machinePath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char pattern[] = "/tmp/zentavo-machine-fuzz-XXXXXX";
    const int fd = ::mkstemp(pattern);
    ::close(fd);
    machinePath = pattern;
    zentavo::hw::AudioSystemSettings settings;
    settings.backend = "simulated";
    settings.machineFile = machinePath;
    zentavo::hw::chooseAudioSystem(settings);
    // The replies are not under test here, only that every command gives one without failing.
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string content(reinterpret_cast<const char*>(data), size);
    // Replaced, not edited in place, as every tool that edits a machine file must.
    const std::string next = machinePath + ".next";
    std::ofstream(next, std::ios::binary | std::ios::trunc) << content;
    std::rename(next.c_str(), machinePath.c_str());
    const bool accepted = isValidMachine(content);

    zentavo::mic::listDevices();
    zentavo::mic::statusCheck();
    zentavo::mic::getRealMic();
    zentavo::mic::getInputDefault();
    zentavo::mic::setInputDefault("BuiltInMicrophoneDevice");
    zentavo::mic::createAggregate("BlackHole2ch_UID");
    zentavo::mic::statusCheck();
    zentavo::mic::destroyAggregate();

    if (accepted && !isValidMachine(readFile())) std::abort();
    return 0;
}
