/*
 * Builds the data behind a tap description and gives it a fresh UUID. The setters write through
 * object and leave that UUID alone, so a description keeps its identity while its name, privacy,
 * muting or excluded processes change.
 */
#include "TapDescription.h"

#include <cstdio>
#include <random>

namespace zentavo::hw {

namespace {

// A random (version 4) UUID in the platform's text form.
std::string makeUUIDString() {
    std::random_device entropy;
    std::uint8_t bytes[16];
    for (std::size_t i = 0; i < sizeof bytes; i += 4) {
        const std::uint32_t word = entropy();
        for (std::size_t j = 0; j < 4; ++j) bytes[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
    }
    // Puts the version into the high half of byte 6 and the variant into the top two bits of byte
    // 8, keeping the random rest: 0xAB becomes 0x4B, and 0xFF becomes 0xBF.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    // 32 hexadecimal digits, 4 hyphens and the closing null.
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                  bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

}  // namespace

CATapDescription CATapDescription::monoGlobalTapButExcludeProcesses(const std::vector<AudioObjectID>& processes) {
    auto platform = std::make_shared<Platform>();
    platform->excludedProcesses = processes;
    platform->uuid = makeUUIDString();
    return CATapDescription(std::move(platform));
}

void CATapDescription::setName(const std::string& name) { object->name = name; }
void CATapDescription::setPrivate(bool isPrivate) { object->isPrivate = isPrivate; }
void CATapDescription::setMuteBehavior(int behavior) { object->muteBehavior = behavior; }
void CATapDescription::setProcesses(const std::vector<AudioObjectID>& processes) { object->excludedProcesses = processes; }
std::string CATapDescription::UUIDString() const { return object->uuid; }

}  // namespace zentavo::hw
